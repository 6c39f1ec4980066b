/*
 * Opens lock files and waits for flock on them, handing the lock to the caller as an open
 * descriptor.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tarn::files {

Status lockFd(int fd, LockMode mode, const std::string& path) {
    const int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
    while (::flock(fd, op) != 0)
        if (errno != EINTR) return fail(Error::sys("flock", path, errno));
    return {};
}

Result<UniqueFd> openLockFile(const std::string& path) {
    // c_str() would end at the NUL, and O_CREAT could then make a file under the shorter name.
    if (path.find('\0') != std::string::npos) return fail(Error::sys("open", path, EINVAL));
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (fd) return fd;
    // Kept because the read-only open may overwrite errno.
    const int e = errno;
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) return fd;
    return fail(Error::sys("open", path, e));
}

Result<UniqueFd> lockFile(const std::string& path, LockMode mode) {
    auto fd = openLockFile(path);
    if (!fd) return fail(fd.error());
    if (Status locked = lockFd(fd->get(), mode, path); !locked) return fail(locked.error());
    return fd;
}

}  // namespace tarn::files
