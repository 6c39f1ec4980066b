#pragma once
#include <string>

#include "agent/logger.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::agent {

// One register/heartbeat cycle against the configured ledger; records and publishes the outcome.
// Holds the key directory's lock (shared) throughout. Returns an error only when the lock, the
// configuration or key cannot be had or publishing fails.
Status cycle(const Context& ctx, const std::string& dir, Logger* logger);

}  // namespace tarn::agent
