#pragma once
// The daemon's process id: the pid files it writes, signalling the daemon, and finding it.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

inline constexpr const char* kTmpPidFile = "/tmp/tarn_ledger.pid";

// Writes this process's id ("<pid>\n", 0644, atomic) to the directory's pid file and
// /tmp/tarn_ledger.pid; a file that cannot be written is skipped.
void writePID(const statedir::Dir& dir);
// Removes those files, each only while it still names this process, so a stale file never
// points a single run at a process id the system may give to something else.
void removePID(const statedir::Dir& dir);

// Sends sig to the daemon named in the directory's pid file, after checking it is this program.
// Only when that file cannot be read, the shared /tmp/tarn_ledger.pid, and only when the process
// it names is a daemon of the same directory ("pid N from /tmp/tarn_ledger.pid is not the daemon
// of DIR but of OTHER; not signalled"). "daemon pid missing" when the file holds no positive
// number.
Status signalPID(const statedir::Dir& dir, int sig);

// Whether a process holds the directory's daemon lock (the daemon, or once for its cycle) and
// which, found without taking the lock: from the kernel's table of locks; when that cannot be
// read, from the pid file (as signalPID chooses it) naming a running daemon of this program
// working on this directory. The pid is nullopt when nobody holds it.
std::optional<pid_t> runningDaemon(const statedir::Dir& dir);

}  // namespace tarn::agent
