#pragma once
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::agent {

inline constexpr std::string_view kAlreadyRunning = "already running";
inline constexpr const char* kTmpPidFile = "/tmp/tarn_ledger.pid";

// The exclusive lock on daemon.lock, held while the returned descriptor stays open.
// Fails with "already running" (errno EWOULDBLOCK kept) when another process holds it.
Result<UniqueFd> acquireDaemon(const std::string& dir);
// Sends sig to the daemon named in dir's PID file, after checking it is this program. Only when
// that file cannot be read, the shared /tmp/tarn_ledger.pid, and only when the process it names
// is a daemon of the same directory ("pid N from /tmp/tarn_ledger.pid is not the daemon of DIR
// but of OTHER; not signalled"). "daemon pid missing" when the file holds no positive number.
Status signalPID(const std::string& dir, int sig);
// The path with every link, "." and ".." resolved; realpath's error otherwise.
Result<std::string> resolved(const std::string& path);

}  // namespace tarn::agent
