#pragma once
#include <cstdint>

namespace tarn {

// Wall-clock milliseconds since the Unix epoch, sub-millisecond part truncated. 64 bits on
// every target, so times past January 2038 survive the 32-bit router build.
std::int64_t nowMillis();

}  // namespace tarn
