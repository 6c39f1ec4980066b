#pragma once
#include "base/context.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// One cycle under the daemon lock, without logging; when a daemon holds the lock, a SIGUSR1 to
// it instead (signalPID's errors then). Returns the cycle's error.
Status Once(const Context& ctx, const statedir::Dir& dir);

}  // namespace tarn::agent
