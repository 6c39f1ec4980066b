#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "agent/logger.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// The daemon's part of the attempt record.
struct Wake {
    std::int64_t startedMs = 0;
    // Re-arms the daemon's timer for the next cycle and returns the wall-clock time (ms) it will
    // fire; the cycle calls it once, as it ends, right before it writes the record.
    std::function<std::int64_t()> rearm;
    // Where the record's public copy went last: the cycle keeps it up to date, and uses it when
    // the configuration cannot be read.
    std::string publicStatus;
};

// One register/heartbeat cycle against the configured ledger; records and publishes the outcome,
// then writes the attempt record (attempt.hpp) and its public copy: startedMs and nextMs from
// `wake` when the daemon runs the cycle, 0 otherwise; and adds it to the history beside the
// public copy (history.hpp). Writing that record never changes the
// result. Holds the key directory's lock (shared) throughout, the record included. Returns an
// error only when the lock, the configuration or the key cannot be had or publishing fails.
Status cycle(const Context& ctx, const statedir::Dir& dir, Logger* logger, Wake* wake = nullptr);

}  // namespace tarn::agent
