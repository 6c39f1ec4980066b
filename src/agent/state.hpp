#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// What one cycle leaves for the next, kept in state.json.
struct Persisted {
    bool registered = false;
    std::string registeredLabel;
    std::int64_t lastHeartbeatMs = 0;
    bool lastOK = false;
    std::int32_t lastHTTP = 0;
    std::string lastError;
    std::int64_t seq = 0;
    bool operator==(const Persisted&) const = default;
};

// What the SoftCenter page reads in status.json (and the public copy) and status.env.
struct PublicStatus {
    std::string module;
    std::string version;
    std::string address;
    bool registered = false;
    std::int64_t seq = 0;
    std::int64_t lastHeartbeatMs = 0;
    bool lastOK = false;
    std::int32_t lastHTTP = 0;
    std::string lastError;
    std::string beacon;
    std::string api;
};

inline constexpr std::size_t kLastErrorLimit = 160;

// The state of dir's state.json; the zero record when it is missing or not JSON, zero fields
// where a member has the wrong type. Keys match regardless of letter case; a repeated key
// takes its last value. Never fails.
Persisted loadState(const statedir::Dir& dir);
// Writes state.json (0600).
Status saveState(const statedir::Dir& dir, const Persisted& st);
// Writes state.json, status.json, status.env and the configured public copy, in that order,
// stopping at the first failure.
Status publish(const statedir::Dir& dir, const Config& cfg, std::string_view address, const Persisted& st);

// text with CR and LF made spaces and every other control character (C0, DEL, C1) dropped,
// trimmed, cut to `limit` code points; invalid bytes become U+FFFD.
std::string oneLine(std::string_view text, std::size_t limit);

// The record publish derives from the configuration, the address and the state.
PublicStatus publicStatus(const Config& cfg, std::string_view address, const Persisted& st);
// Exact file contents: indented JSON with < > & escaped and a final line feed; the eight
// KEY=value lines of status.env.
std::string encodeState(const Persisted& st);
std::string encodeStatus(const PublicStatus& ps);
std::string encodeStatusEnv(const PublicStatus& ps);

// One KEY=value line without its line feed: the key and the value.
using EnvLine = std::pair<std::string_view, std::string>;
// status.env's eight lines in their order: ADDRESS, REGISTERED, LAST_OK, LAST_HTTP, LAST_MS,
// LAST_ERROR, SEQ, BEACON.
std::array<EnvLine, 8> statusEnvLines(const PublicStatus& ps);
// KEY=value and a line feed for each line.
std::string joinLines(std::span<const EnvLine> lines);

}  // namespace tarn::agent
