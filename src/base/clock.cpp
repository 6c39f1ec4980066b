/*
 * Reads the wall clock and formats times in the local zone; zoneOffset() combines the two.
 */
#include "base/clock.hpp"

#include <chrono>
#include <ctime>

namespace tarn {

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string localTime(std::int64_t ms, const char* format) {
    // Whole seconds only: 1999 ms formats as second 1.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char text[64];
    // On 0 the buffer's contents are unspecified, so they must not be returned.
    if (std::strftime(text, sizeof text, format, &local) == 0) return "";
    return text;
}

std::string zoneOffset() {
    const std::string zone = localTime(nowMillis(), "%z");
    return zone.empty() ? "+0000" : zone;
}

}  // namespace tarn
