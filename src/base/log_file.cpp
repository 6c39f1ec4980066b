#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/files.hpp"

namespace tarn::files {

namespace {

constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;

}  // namespace

Result<LogFile> LogFile::open(std::string path) {
    auto fd = openRegular(path, kAppend, 0644);
    if (!fd) return fail(fd.error());
    return LogFile(std::move(path), std::move(*fd));
}

bool LogFile::current() const {
    struct stat mine {}, named {};
    return fd_ && ::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

Status LogFile::append(std::string_view bytes) {
    // `note` and the daemon both rotate the file: follow a rotation another process made, or
    // the lines would go on into PATH.1.
    if (!current()) {
        fd_.reset();
        auto fd = openRegular(path_, kAppend, 0644);
        if (!fd) return fail(fd.error());
        fd_ = std::move(*fd);
    }
    if (Status wrote = writeAll(fd_.get(), bytes, path_); !wrote) return wrote;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kLogLimit) return {};
    // Only the file this descriptor holds is moved, never one another process has just begun.
    if (current()) {
        if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
            if (::ftruncate(fd_.get(), 0) != 0) return fail(Error::sys("truncate", path_, errno));
            return {};
        }
        // The new file begins at once: a reader finds it empty rather than missing. When it
        // cannot be made now, the next line tries again and says why.
        if (auto next = openRegular(path_, kAppend, 0644)) {
            fd_ = std::move(*next);
            return {};
        }
    }
    fd_.reset();
    return {};
}

}  // namespace tarn::files
