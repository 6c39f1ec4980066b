#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::agent {

// Takes the next sequence number under an exclusive flock on "seq.lock" in dir, stores it in
// "seq" (decimal + "\n", 0600) and returns it. Distinct across threads and processes.
Result<std::int64_t> nextSeq(const std::string& dir);

// The exclusive lock on "seq.lock" in dir that nextSeq takes, held while the descriptor is open.
Result<UniqueFd> lockSeq(const std::string& dir);

// The last number handed out, 0 when "seq" is missing, unreadable, malformed or negative.
// Takes no lock and never fails.
std::int64_t readSeq(const std::string& dir);

// Decimal digits and nothing else (no sign, no white space) within the signed 64-bit range, as
// a counter or a time in milliseconds is written in the files a backup carries; nullopt
// otherwise.
std::optional<std::int64_t> parseCounter(std::string_view text);

// The number that follows current: current + 1, or 1 after the largest 64-bit value.
std::int64_t seqAfter(std::int64_t current);

}  // namespace tarn::agent
