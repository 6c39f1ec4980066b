// attempt.json, the record the web page reads about the agent's last attempt. The input is the
// bytes of a previous attempt.json.
//   - loadAttempt is deterministic and gives valid UTF-8 in every text member;
//   - saveAttempt writes exactly encodeAttempt of the record, in the state directory and as the
//     public copy beside a status copy, byte for byte the same;
//   - the written file loads back to the same record, and parses as a JSON object with exactly
//     its thirteen members, in order, of the right types and with the record's values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/attempt.hpp"
#include "statedir/layout.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

namespace {

namespace agent = tarn::agent;
namespace utf8 = tarn::utf8;
using Json = nlohmann::ordered_json;

std::string describe(const agent::Attempt& a) {
    return "address=" + a.address + " type=" + a.type + " at=" + std::to_string(a.atMs) + " ok=" +
           std::to_string(a.ok) + " http=" + std::to_string(a.http) + " class=" + a.failure + " error=" + a.error +
           " lastOk=" + std::to_string(a.lastOkMs) + " started=" + std::to_string(a.startedMs) +
           " next=" + std::to_string(a.nextMs) + " seq=" + std::to_string(a.seq) +
           " ledgerSeq=" + std::to_string(a.ledgerSeq) + " zone=" + a.zone;
}

void checkParsed(const std::string& text, const agent::Attempt& a) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        tarn::fuzz::violated("attempt.json parses as JSON", text + " | " + e.what(), __FILE__, __LINE__);
    }
    FUZZ_CHECK(doc.is_object(), text);
    const std::vector<std::string> want{"address", "type", "atMs", "ok", "http", "class", "error",
                                        "lastOkMs", "startedMs", "nextMs", "seq", "ledgerSeq", "zone"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    FUZZ_CHECK(keys == want, text);
    const auto isStr = [&](const char* k, const std::string& v) {
        return doc[k].is_string() && doc[k].get<std::string>() == v;
    };
    FUZZ_CHECK(isStr("address", a.address) && isStr("type", a.type) && isStr("class", a.failure) &&
                   isStr("error", a.error) && isStr("zone", a.zone),
               text);
    FUZZ_CHECK(doc["ok"].is_boolean() && doc["ok"].get<bool>() == a.ok, text);
    const auto isInt = [&](const char* k, std::int64_t v) {
        return doc[k].is_number_integer() && doc[k].get<std::int64_t>() == v;
    };
    FUZZ_CHECK(isInt("atMs", a.atMs) && isInt("http", a.http) && isInt("lastOkMs", a.lastOkMs) &&
                   isInt("startedMs", a.startedMs) && isInt("nextMs", a.nextMs) && isInt("seq", a.seq) &&
                   isInt("ledgerSeq", a.ledgerSeq),
               text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string in = tarn::fuzz::scratchSub("in");
    static const std::string out = tarn::fuzz::scratchSub("out");
    static const std::string publicStatus = out + "/www/status.json";
    tarn::fuzz::writeInput(in + "/attempt.json", std::string_view(reinterpret_cast<const char*>(data), size));

    const agent::Attempt a = agent::loadAttempt(tarn::statedir::Dir(in));
    FUZZ_CHECK(agent::loadAttempt(tarn::statedir::Dir(in)) == a, describe(a));
    for (const std::string* s : {&a.address, &a.type, &a.failure, &a.error, &a.zone})
        FUZZ_CHECK(utf8::isValid(*s), *s);

    const auto saved = agent::saveAttempt(tarn::statedir::Dir(out), publicStatus, a);
    FUZZ_CHECK(saved.has_value(), saved.error().what());
    const std::string text = agent::encodeAttempt(a);
    FUZZ_CHECK(tarn::files::readFile(out + "/attempt.json").value_or("") == text, describe(a));
    FUZZ_CHECK(tarn::files::readFile(tarn::statedir::attemptCopyPath(publicStatus)).value_or("") == text, describe(a));
    const agent::Attempt back = agent::loadAttempt(tarn::statedir::Dir(out));
    FUZZ_CHECK(back == a, describe(a) + " | reloaded: " + describe(back));
    checkParsed(text, a);
    return 0;
}
