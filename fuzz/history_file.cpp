// The 24-hour history beside the public status copy: in a folder other users can write, so its
// bytes are anyone's. The input is the bytes of a previous history file.
//   - loadHistory is deterministic, keeps at most 288 entries, each with a known type and plain
//     words only;
//   - what encodeHistory writes of them parses as JSON ({"entries":[[atMs,type,ok,class,http]…]})
//     and loads back to the same entries;
//   - appendHistory adds exactly one entry at the end and keeps at most 288.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/attempt.hpp"
#include "agent/history.hpp"
#include "base/files.hpp"
#include "check.hpp"
#include "statedir/layout.hpp"

namespace {

namespace agent = tarn::agent;
using Json = nlohmann::json;

bool plain(const std::string& w) {
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return w.size() <= 32;
}

void checkParsed(const std::string& text, const std::vector<agent::HistoryEntry>& entries) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& e) {
        tarn::fuzz::violated("the history parses as JSON", text + " | " + e.what(), __FILE__, __LINE__);
    }
    FUZZ_CHECK(doc.is_object() && doc.size() == 1 && doc["entries"].is_array(), text);
    FUZZ_CHECK(doc["entries"].size() == entries.size(), text);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& e = doc["entries"][i];
        FUZZ_CHECK(e.is_array() && e.size() == 5, text);
        FUZZ_CHECK(e[0].is_number_integer() && e[0].get<std::int64_t>() == entries[i].atMs, text);
        FUZZ_CHECK(e[1].is_string() && e[1].get<std::string>() == entries[i].type, text);
        FUZZ_CHECK(e[2].is_boolean() && e[2].get<bool>() == entries[i].ok, text);
        FUZZ_CHECK(e[3].is_string() && e[3].get<std::string>() == entries[i].failure, text);
        FUZZ_CHECK(e[4].is_number_integer() && e[4].get<std::int64_t>() == entries[i].http, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = tarn::fuzz::scratchSub("history");
    static const std::string publicStatus = dir + "/status.json";
    static const std::string path = tarn::statedir::historyCopyPath(publicStatus);
    tarn::fuzz::writeInput(path, std::string_view(reinterpret_cast<const char*>(data), size));

    const std::vector<agent::HistoryEntry> entries = agent::loadHistory(path);
    FUZZ_CHECK(agent::loadHistory(path) == entries, "not deterministic");
    FUZZ_CHECK(entries.size() <= agent::kHistoryLength, std::to_string(entries.size()));
    for (const auto& e : entries) {
        FUZZ_CHECK(e.type == "register" || e.type == "heartbeat" || e.type == "cycle", e.type);
        FUZZ_CHECK(plain(e.failure), e.failure);
    }

    const std::string text = agent::encodeHistory(entries);
    checkParsed(text, entries);
    tarn::fuzz::writeInput(path, text);
    FUZZ_CHECK(agent::loadHistory(path) == entries, text);

    agent::Attempt a;
    a.type = "heartbeat";
    a.atMs = 1766040000123;
    a.failure = "network";
    const auto appended = agent::appendHistory(publicStatus, a);
    FUZZ_CHECK(appended.has_value(), appended.error().what());
    const std::vector<agent::HistoryEntry> after = agent::loadHistory(path);
    FUZZ_CHECK(!after.empty() && after.size() == std::min(entries.size() + 1, agent::kHistoryLength), text);
    FUZZ_CHECK((after.back() == agent::HistoryEntry{a.atMs, a.type, a.ok, a.failure, a.http}), text);
    return 0;
}
