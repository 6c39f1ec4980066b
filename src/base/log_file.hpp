#pragma once
// A log file that stays small: the daemon and the service script's notes append to the same
// file, and after a line takes it past kLogLimit bytes it is moved to PATH.1 and a new one begins.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::files {

inline constexpr std::size_t kLogLimit = 65536;

class LogFile {
public:
    // Opens path for appending, created 0644 (less the umask), the way openRegular opens a file:
    // never through a symbolic link nor blocking on a FIFO; anything but a regular file fails with
    // "open PATH: not a regular file".
    static Result<LogFile> open(std::string path);

    // Appends bytes in one write. A file that another process moved away or replaced since the
    // last line is opened anew first (openRegular's errors). After the write, a file larger than
    // kLogLimit bytes is renamed to PATH.1, replacing it, and a new empty file is started at
    // PATH; when it cannot be renamed it is emptied instead, so it never keeps growing.
    Status append(std::string_view bytes);

    const std::string& path() const { return path_; }

private:
    LogFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    // Whether fd_ is still the file at path_.
    bool current() const;

    std::string path_;
    UniqueFd fd_;
};

}  // namespace tarn::files
