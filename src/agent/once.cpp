#include "agent/once.hpp"

#include <signal.h>

#include "agent/cycle.hpp"
#include "agent/daemon_lock.hpp"

namespace tarn::agent {

Status Once(const Context& ctx, const std::string& dir) {
    auto lock = acquireDaemon(dir);
    if (!lock) {
        if (lock.error().text == kAlreadyRunning) return signalPID(dir, SIGUSR1);
        return fail(lock.error());
    }
    Status result = cycle(ctx, dir, nullptr);
    lock->reset();
    return result;
}

}  // namespace tarn::agent
