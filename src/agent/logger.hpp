#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log_file.hpp"

namespace tarn::agent {

// The daemon's log: "YYYY/MM/DD HH:MM:SS message\n" in local time, one whole line at a time,
// to `out`, or to `file` when one is set (`run --log FILE`).
struct Logger {
    std::FILE* out = stdout;
    files::LogFile* file = nullptr;
    std::mutex mu;
};

// Writes one line; a null logger writes nothing. A line the log file does not take is lost:
// the daemon runs on.
void logLine(Logger* logger, std::string_view message);

// message as a log line: the local date and time, a space, the message without control
// characters (line breaks made spaces), a line feed.
std::string logText(std::string_view message);

// Appends logText(oneLine(text)) (CR and LF made spaces, trimmed, any length) to the log file at
// path by the log file's rules (LogFile's errors): the service script's own notes in the
// daemon's log.
Status Note(const std::string& path, std::string_view text);

}  // namespace tarn::agent
