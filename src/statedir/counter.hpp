#pragma once
// The counter: the last sequence number handed out, kept in "seq" as decimal digits and a line
// feed. Numbers are taken under seq.lock, so they are distinct across threads and processes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::statedir {

// Takes the next number under seq.lock (held exclusively), stores it and returns it. The lock's
// and the write's errors ("open DIR/seq.lock: No such file or directory").
Result<std::int64_t> nextSeq(const Dir& dir);

// The last number handed out, 0 when "seq" is missing, unreadable, malformed or negative. Takes
// no lock and never fails.
std::int64_t readSeq(const Dir& dir);

// Stores value as the counter; the caller holds seq.lock. The atomic write's errors.
Status writeSeq(const Dir& dir, std::int64_t value);

// Decimal digits and nothing else (no sign, no white space) within the signed 64-bit range, as
// a counter or a time in milliseconds is written in the files a backup carries; nullopt
// otherwise.
std::optional<std::int64_t> parseCounter(std::string_view text);

// The number that follows current: current + 1, or 1 after the largest 64-bit value.
std::int64_t seqAfter(std::int64_t current);

}  // namespace tarn::statedir
