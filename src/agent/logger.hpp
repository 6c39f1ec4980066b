#pragma once
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tarn::agent {

// The daemon's log: "YYYY/MM/DD HH:MM:SS message\n" in local time, one whole line at a time.
struct Logger {
    std::FILE* out = stdout;
    std::mutex mu;
};

// Writes one line; a null logger writes nothing.
void logLine(Logger* logger, std::string_view message);

}  // namespace tarn::agent
