#include "agent/logger.hpp"

#include <ctime>
#include <limits>
#include <string>

#include "agent/state.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

std::string logText(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string line = stamp;
    line += utf8::withoutControls(message);
    line += '\n';
    return line;
}

void logLine(Logger* logger, std::string_view message) {
    if (!logger) return;
    const std::string line = logText(message);
    std::lock_guard lock(logger->mu);
    if (logger->file) {
        (void)logger->file->append(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), logger->out);
    std::fflush(logger->out);
}

Status Note(const std::string& path, std::string_view text) {
    auto file = files::LogFile::open(path);
    if (!file) return fail(file.error());
    return file->append(logText(oneLine(text, std::numeric_limits<std::size_t>::max())));
}

}  // namespace tarn::agent
