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
// Sends sig to the daemon named in the PID files, after checking it is this program.
Status signalPID(const std::string& dir, int sig);

}  // namespace tarn::agent
