#pragma once
// Advisory locks (flock) on lock files: the one way the agent's processes take turns.
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::files {

enum class LockMode { Shared, Exclusive };

// Waits for flock(mode) on fd (a shared lock held there is converted, not atomically); EINTR
// is retried. Errors read "flock PATH: <reason>".
Status lockFd(int fd, LockMode mode, const std::string& path);

// Opens a lock file for flock: read-write, created 0600 when missing; when that is refused (a
// read-only file system, a file this process may not write) but the file is there, read-only,
// which flock takes as well. Errors: "open PATH: <reason>" with the read-write open's reason.
Result<UniqueFd> openLockFile(const std::string& path);

// Opens path as openLockFile does and waits for the lock, held while the returned descriptor
// stays open. Errors: "open PATH: <reason>", "flock PATH: <reason>".
Result<UniqueFd> lockFile(const std::string& path, LockMode mode);

}  // namespace tarn::files
