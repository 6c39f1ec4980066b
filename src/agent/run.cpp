// The foreground daemon: one cycle at start, then one per interval and one per SIGUSR1, until
// SIGTERM or SIGINT.
#include "agent/run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/config_file.hpp"
#include "agent/cycle.hpp"
#include "agent/daemon_lock.hpp"
#include "agent/init.hpp"
#include "agent/logger.hpp"
#include "agent/run_events.hpp"
#include "agent/run_pid.hpp"
#include "agent/version.hpp"
#include "beacon/server.hpp"

namespace tarn::agent {

namespace {

using namespace std::chrono_literals;

void dropCoreLimit() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

std::chrono::milliseconds intervalOf(const Config& cfg) {
#ifdef TARN_TEST_HOOKS
    // Test builds only: the daemon tests cannot wait five minutes for a timed cycle.
    if (const char* ms = std::getenv("TARN_TEST_INTERVAL_MS"); ms && *ms)
        return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
#endif
    return std::chrono::seconds(cfg.intervalSec);
}

// How long one poll may sleep: until the caller's deadline, and never so long that a
// cancellation of the caller's context goes unseen for more than a second.
int pollTimeoutMs(const Context& ctx) {
    auto wait = std::chrono::milliseconds(1000);
    if (auto d = ctx.deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds::zero(), wait);
    }
    return static_cast<int>(wait.count());
}

void startBeacon(const Context& ctx, const std::string& dir, const Config& cfg, Logger& logger) {
    if (!cfg.beacon || cfg.listen.empty()) return;
    auto address = Address(dir);
    auto served = beacon::Serve(ctx, cfg.listen, AgentVersion, address ? *address : "");
    if (!served)
        logLine(&logger, "beacon not started: " + served.error().what());
    else
        logLine(&logger, "beacon " + cfg.listen);
}

void runCycle(const Context& ctx, const std::string& dir, Logger& logger) {
    if (auto done = cycle(ctx, dir, &logger); !done) logLine(&logger, "cycle " + done.error().what());
}

// Released in the reverse order of acquisition: timer, daemon context, signal descriptor,
// PID files, lock (the lock last, so no other daemon can write PID files before ours are gone).
struct RemovePIDOnExit {
    const std::string& dir;
    ~RemovePIDOnExit() { removePID(dir); }
};
struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.cancel(); }
};

}  // namespace

Status Run(const Context& ctx, const std::string& dir) {
    auto lock = acquireDaemon(dir);
    if (!lock) {
        if (lock.error().what() != kAlreadyRunning) return std::unexpected(lock.error());
        std::fputs("already running\n", stderr);
        return {};
    }
    // Signals are taken over before the PID files exist: a SIGUSR1 from a single run that finds
    // them must never meet the default action, which would end the daemon.
    auto signals = SignalQueue::open();
    if (!signals) return std::unexpected(signals.error());
    dropCoreLimit();
    writePID(dir);
    const RemovePIDOnExit pidFiles{dir};

    const auto cfg = LoadConfig(dir);
    if (!cfg) return std::unexpected(cfg.error());
    Logger logger;
    logLine(&logger, "tarn_ledger " + std::string(AgentVersion) + " start");

    const CancelOnExit daemon{ctx.withCancel()};
    startBeacon(daemon.ctx, dir, *cfg, logger);

    auto timer = Timer::open();
    if (!timer) return std::unexpected(timer.error());
    timer->arm(0ns);
    const auto interval = intervalOf(*cfg);

    for (;;) {
        pollfd fds[2] = {{signals->fd(), POLLIN, 0}, {timer->fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, signals->empty() ? pollTimeoutMs(ctx) : 0);
        if (ready < 0 && errno != EINTR) return std::unexpected(Error::sys("poll", "", errno));
        signals->drain();
        if (!signals->empty()) {
            if (signals->pop() != SIGUSR1) {
                daemon.ctx.cancel();
                logLine(&logger, "stop");
                return {};
            }
            runCycle(daemon.ctx, dir, logger);
            timer->arm(interval);
        } else if (timer->consume()) {
            runCycle(daemon.ctx, dir, logger);
            timer->arm(interval);
        } else if (ctx.done()) {
            logLine(&logger, "stop");
            return {};
        }
    }
}

}  // namespace tarn::agent
