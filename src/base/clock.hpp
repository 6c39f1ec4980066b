#pragma once
#include <cstdint>
#include <string>

namespace tarn {

// Wall-clock milliseconds since the Unix epoch, sub-millisecond part truncated. 64 bits on
// every target, so times past January 2038 survive the 32-bit router build.
std::int64_t nowMillis();

// A time (milliseconds since the Unix epoch) in the router's local time, as strftime writes
// FORMAT; "" when that takes more than 63 bytes.
std::string localTime(std::int64_t ms, const char* format);

// The local time's offset from UTC now, as strftime's %z writes it: "+0800", "-0330", "+0000".
std::string zoneOffset();

}  // namespace tarn
