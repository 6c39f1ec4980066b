#pragma once
// The last 24 hours at a glance: the outcome of the last 288 attempts (one per 5 minutes), kept
// beside the public copies (in RAM on a router: the flash takes no write per cycle for it) and
// read back at every cycle, so it survives a daemon's restart while the router runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attempt.hpp"
#include "base/error.hpp"

namespace tarn::agent {

inline constexpr std::size_t kHistoryLength = 288;

struct HistoryEntry {
    std::int64_t atMs = 0;
    std::string type;     // "register", "heartbeat" or "cycle"
    bool ok = false;
    std::string failure;  // the attempt's class, "" when ok
    std::int32_t http = 0;
    bool operator==(const HistoryEntry&) const = default;
};

// The file's entries, oldest first: one line each, exactly as encodeHistory writes them; a line
// that is not (a damaged file, another program's) is passed over. Nothing from a file that is
// missing, larger than the history can be, not a regular file, a hard link or another user's.
std::vector<HistoryEntry> loadHistory(const std::string& path);

// {"entries":[ then one line per entry, [atMs,"type",ok,"class",http], then ]} and a line feed.
std::string encodeHistory(const std::vector<HistoryEntry>& entries);

// Adds the record's outcome to the history beside the public status copy
// (statedir::historyCopyPath), keeping the last kHistoryLength entries (statedir::writePublicCopy:
// a shared-folder write, 0644). Nothing for an empty path or a record of no attempt (a daemon's
// start); the write's errors.
Status appendHistory(std::string_view publicStatus, const Attempt& a);

}  // namespace tarn::agent
