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

// Opens path (created 0600 when missing) and waits for the lock, held while the returned
// descriptor stays open. Errors: "open PATH: <reason>", "flock PATH: <reason>".
Result<UniqueFd> lockFile(const std::string& path, LockMode mode);

}  // namespace tarn::files
