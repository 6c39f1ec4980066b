/*
 * Builds timestamped log lines and writes them either through a shared Logger or, for Note,
 * straight to a log file opened for that one call.
 */
#include "agent/logger.hpp"

#include <ctime>
#include <limits>
#include <string>

#include "agent/state.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

std::string logText(std::string_view message) {
    // Otherwise the final line feed would become a trailing space; just one is dropped.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string line = localTime(nowMillis(), "%Y/%m/%d %H:%M:%S ");
    line += utf8::withoutControls(message);
    line += '\n';
    return line;
}

void logLine(Logger* logger, std::string_view message) {
    if (!logger) return;
    // Formatted before locking, so the mutex covers the write alone.
    const std::string line = logText(message);
    std::lock_guard lock(logger->mu);
    if (logger->file) {
        (void)logger->file->append(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), logger->out);
    // Makes the line visible at once even when out is buffered.
    std::fflush(logger->out);
}

Status Note(const std::string& path, std::string_view text) {
    auto file = files::LogFile::open(path);
    if (!file) return fail(file.error());
    // The largest size_t as limit means the text is not cut.
    return file->append(logText(oneLine(text, std::numeric_limits<std::size_t>::max())));
}

}  // namespace tarn::agent
