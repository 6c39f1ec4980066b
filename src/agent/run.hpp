#pragma once
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// The daemon: a cycle at start, then one per interval and one per SIGUSR1, until SIGTERM or
// SIGINT (or ctx ends); logs to standard output, or to the log file at logPath when it is not
// empty (LogFile's rules; a file that cannot be opened ends the daemon before it starts, with
// LogFile::open's error). Keeps the attempt record's startedMs and nextMs (cycle.hpp). Prints
// "already running" and returns no error when another process holds the daemon lock. An error
// that ends the daemon after the log file was opened is also written there as the line
// "tarn_ledger stopped: TEXT".
Status Run(const Context& ctx, const statedir::Dir& dir, const std::string& logPath = "");

}  // namespace tarn::agent
