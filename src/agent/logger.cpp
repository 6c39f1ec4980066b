#include "agent/logger.hpp"

#include <ctime>
#include <string>

namespace tarn::agent {

void logLine(Logger* logger, std::string_view message) {
    if (!logger) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(logger->mu);
    std::fwrite(line.data(), 1, line.size(), logger->out);
    std::fflush(logger->out);
}

}  // namespace tarn::agent
