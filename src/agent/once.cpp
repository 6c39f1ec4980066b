/*
 * Runs one cycle itself when the daemon lock is free, or else wakes the daemon that holds it.
 */
#include "agent/once.hpp"

#include <signal.h>

#include "agent/cycle.hpp"
#include "agent/daemon_pid.hpp"
#include "statedir/locks.hpp"

namespace tarn::agent {

Status Once(const Context& ctx, const statedir::Dir& dir) {
    auto lock = statedir::lockDaemon(dir);
    if (!lock) {
        // Only a busy lock leads to the signal; other failures are returned.
        if (lock.error().busy()) return signalPID(dir, SIGUSR1);
        return fail(lock.error().error);
    }
    Status result = cycle(ctx, dir, nullptr);
    lock->release();
    return result;
}

}  // namespace tarn::agent
