#pragma once
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::agent {

// The daemon: a cycle at start, then one per interval and one per SIGUSR1, until SIGTERM or
// SIGINT (or ctx ends); logs to standard output. Prints "already running" and returns no error
// when another process holds the daemon lock.
Status Run(const Context& ctx, const std::string& dir);

}  // namespace tarn::agent
