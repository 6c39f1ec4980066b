#pragma once
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::agent {

// One cycle under the daemon lock, without logging; when a daemon holds the lock, a SIGUSR1
// to it instead (signalPID's errors then). Returns the cycle's error.
Status Once(const Context& ctx, const std::string& dir);

}  // namespace tarn::agent
