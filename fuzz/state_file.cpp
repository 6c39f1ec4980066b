// state.json and the files published from it. The input is the bytes of state.json, optionally
// followed by a NUL byte and the beacon's listen address of the configuration (the beacon is on;
// without the NUL the address is 192.168.50.1:8765).
//   - loadState is deterministic; saveState then loadState gives the same record, and the file
//     holds exactly encodeState of it;
//   - publish writes state.json, status.json and status.env as encodeState, encodeStatus and
//     encodeStatusEnv give them;
//   - status.json parses as a JSON object with exactly its eleven members, in order, of the right
//     types and with the record's values;
//   - status.env is exactly eight KEY=value lines in order with the record's values, none with a
//     CR or LF inside, and LAST_ERROR is valid UTF-8 of at most 160 code points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/config_file.hpp"
#include "agent/state.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

namespace {

namespace agent = tarn::agent;
namespace utf8 = tarn::utf8;
using Json = nlohmann::ordered_json;

constexpr std::string_view kAddress = "0x52908400098527886E0F7030069857D2E4169EE7";

void checkStatusJson(const std::string& text, const agent::PublicStatus& ps) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        tarn::fuzz::violated("status.json parses as JSON", text + " | " + e.what(), __FILE__, __LINE__);
    }
    FUZZ_CHECK(doc.is_object(), text);
    const std::vector<std::string> want{"module", "version", "address", "registered", "seq", "lastHeartbeatMs",
                                        "lastOK", "lastHTTP", "lastError", "beacon", "api"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    FUZZ_CHECK(keys == want, text);
    const auto isStr = [&](const char* k, const std::string& v) {
        return doc[k].is_string() && doc[k].get<std::string>() == utf8::toValid(v);
    };
    FUZZ_CHECK(isStr("module", ps.module) && isStr("version", ps.version) && isStr("address", ps.address), text);
    FUZZ_CHECK(isStr("lastError", ps.lastError) && isStr("beacon", ps.beacon) && isStr("api", ps.api), text);
    FUZZ_CHECK(doc["registered"].is_boolean() && doc["registered"].get<bool>() == ps.registered, text);
    FUZZ_CHECK(doc["lastOK"].is_boolean() && doc["lastOK"].get<bool>() == ps.lastOK, text);
    FUZZ_CHECK(doc["seq"].is_number_integer() && doc["seq"].get<std::int64_t>() == ps.seq, text);
    FUZZ_CHECK(doc["lastHeartbeatMs"].is_number_integer() &&
                   doc["lastHeartbeatMs"].get<std::int64_t>() == ps.lastHeartbeatMs,
               text);
    FUZZ_CHECK(doc["lastHTTP"].is_number_integer() && doc["lastHTTP"].get<std::int64_t>() == ps.lastHTTP, text);
}

void checkStatusEnv(const std::string& text, const agent::PublicStatus& ps) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos, text);  // every line ends with a line feed
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(lines.size() == 8, text);
    const std::string_view keys[] = {"ADDRESS", "REGISTERED", "LAST_OK", "LAST_HTTP",
                                     "LAST_MS", "LAST_ERROR", "SEQ",     "BEACON"};
    std::string_view values[8];
    for (std::size_t i = 0; i < 8; ++i) {
        FUZZ_CHECK(lines[i].starts_with(keys[i]) && lines[i].substr(keys[i].size()).starts_with('='), text);
        values[i] = lines[i].substr(keys[i].size() + 1);
        FUZZ_CHECK(values[i].find_first_of("\r\n") == std::string_view::npos, text);
    }
    FUZZ_CHECK(values[0] == ps.address, text);
    FUZZ_CHECK(values[1] == (ps.registered ? "1" : "0") && values[2] == (ps.lastOK ? "1" : "0"), text);
    FUZZ_CHECK(values[3] == std::to_string(ps.lastHTTP) && values[4] == std::to_string(ps.lastHeartbeatMs), text);
    FUZZ_CHECK(values[6] == std::to_string(ps.seq), text);
    FUZZ_CHECK(utf8::isValid(values[5]) && utf8::countCodePoints(values[5]) <= agent::kLastErrorLimit, text);
}

std::string describe(const agent::Persisted& s) {
    return "registered=" + std::to_string(s.registered) + " label=" + s.registeredLabel +
           " ms=" + std::to_string(s.lastHeartbeatMs) + " ok=" + std::to_string(s.lastOK) +
           " http=" + std::to_string(s.lastHTTP) + " error=" + s.lastError + " seq=" + std::to_string(s.seq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string in = tarn::fuzz::scratchSub("in");
    static const std::string out = tarn::fuzz::scratchSub("out");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view stateBytes = input.substr(0, nul);
    const std::string_view listen = nul == std::string_view::npos ? "192.168.50.1:8765" : input.substr(nul + 1);

    tarn::fuzz::writeInput(in + "/state.json", stateBytes);
    const agent::Persisted st = agent::loadState(tarn::statedir::Dir(in));
    FUZZ_CHECK(agent::loadState(tarn::statedir::Dir(in)) == st, describe(st));

    const auto saved = agent::saveState(tarn::statedir::Dir(out), st);
    FUZZ_CHECK(saved.has_value(), saved.error().what());
    const agent::Persisted back = agent::loadState(tarn::statedir::Dir(out));
    FUZZ_CHECK(back == st, describe(st) + " | reloaded: " + describe(back));

    agent::Config cfg = agent::defaultConfig();
    cfg.beacon = true;
    cfg.listen = std::string(listen);
    cfg = agent::sanitize(std::move(cfg));
    const auto published = agent::publish(tarn::statedir::Dir(out), cfg, kAddress, st);
    FUZZ_CHECK(published.has_value(), published.error().what());

    const agent::PublicStatus ps = agent::publicStatus(cfg, kAddress, st);
    FUZZ_CHECK(ps.lastError == agent::oneLine(st.lastError, agent::kLastErrorLimit), ps.lastError);
    const std::string status = agent::encodeStatus(ps);
    const std::string env = agent::encodeStatusEnv(ps);
    FUZZ_CHECK(tarn::files::readFile(out + "/state.json").value_or("") == agent::encodeState(st), describe(st));
    FUZZ_CHECK(tarn::files::readFile(out + "/status.json").value_or("") == status, status);
    FUZZ_CHECK(tarn::files::readFile(out + "/status.env").value_or("") == env, env);
    checkStatusJson(status, ps);
    checkStatusEnv(env, ps);
    return 0;
}
