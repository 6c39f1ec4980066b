#include "base/clock.hpp"

#include <chrono>
#include <ctime>

namespace tarn {

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string zoneOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char zone[16];
    if (std::strftime(zone, sizeof zone, "%z", &local) == 0) return "+0000";
    return zone;
}

}  // namespace tarn
