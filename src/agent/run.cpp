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
#include <limits>
#include <optional>
#include <string>

#include "agent/attempt.hpp"
#include "agent/config_file.hpp"
#include "agent/cycle.hpp"
#include "agent/daemon_pid.hpp"
#include "agent/init.hpp"
#include "agent/logger.hpp"
#include "agent/run_events.hpp"
#include "agent/state.hpp"
#include "agent/version.hpp"
#include "base/clock.hpp"
#include "beacon/server.hpp"
#include "statedir/key_lock.hpp"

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

void startBeacon(const Context& ctx, const statedir::Dir& dir, const Config& cfg, Logger& logger) {
    if (!cfg.beacon || cfg.listen.empty()) return;
    auto address = Address(dir);
    auto served = beacon::Serve(ctx, cfg.listen, AgentVersion, address ? *address : "");
    if (!served)
        logLine(&logger, "beacon not started: " + served.error().what());
    else
        logLine(&logger, "beacon " + cfg.listen);
}

void runCycle(const Context& ctx, const statedir::Dir& dir, Logger& logger, Wake& wake) {
    if (auto done = cycle(ctx, dir, &logger, &wake); !done) logLine(&logger, "cycle " + done.error().what());
}

// Released in the reverse order of acquisition: timer, daemon context, attempt record, signal
// descriptor, PID files, lock (the lock last, so no other daemon can write PID files before ours
// are gone).
struct RemovePIDOnExit {
    const statedir::Dir& dir;
    ~RemovePIDOnExit() { removePID(dir); }
};
struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.cancel(); }
};
// The attempt record of a running daemon: written at start with startedMs and nextMs = now (the
// first cycle runs at once), the last attempt kept; nextMs 0 again once the daemon ends.
struct AttemptWhileRunning {
    const statedir::Dir& dir;
    std::string publicStatus;  // the configuration's at start, for when it cannot be read at the end
    std::int64_t startedMs;

    AttemptWhileRunning(const statedir::Dir& d, std::string p, std::int64_t now)
        : dir(d), publicStatus(std::move(p)), startedMs(now) {
        const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);  // never beside a restore
        Attempt a = loadAttempt(dir);
        a.startedMs = startedMs;
        a.nextMs = startedMs;
        a.zone = zoneOffset();
        (void)saveAttempt(dir, publicStatus, a);
    }
    ~AttemptWhileRunning() {
        const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
        Attempt a = loadAttempt(dir);
        a.nextMs = 0;
        a.zone = zoneOffset();
        const auto cfg = LoadConfig(dir);
        (void)saveAttempt(dir, cfg ? cfg->publicStatus : publicStatus, a);
    }
    AttemptWhileRunning(const AttemptWhileRunning&) = delete;
    AttemptWhileRunning& operator=(const AttemptWhileRunning&) = delete;
};

Status runDaemon(const Context& ctx, const statedir::Dir& dir, Logger& logger) {
    auto lock = statedir::lockDaemon(dir);
    if (!lock) {
        if (!lock.error().busy()) return std::unexpected(lock.error().error);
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
    logLine(&logger, "tarn_ledger " + std::string(AgentVersion) + " start");
    const AttemptWhileRunning record{dir, cfg->publicStatus, nowMillis()};

    const CancelOnExit daemon{ctx.withCancel()};
    startBeacon(daemon.ctx, dir, *cfg, logger);

    auto timer = Timer::open();
    if (!timer) return std::unexpected(timer.error());
    timer->arm(0ns);
    const auto interval = intervalOf(*cfg);
    // Each cycle re-arms the timer as it ends, so that its record names the time it will fire.
    Wake wake{record.startedMs,
              [&] {
                  timer->arm(interval);
                  return nowMillis() + static_cast<std::int64_t>(interval.count());
              },
              cfg->publicStatus};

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
            runCycle(daemon.ctx, dir, logger, wake);
        } else if (timer->consume()) {
            runCycle(daemon.ctx, dir, logger, wake);
        } else if (ctx.done()) {
            logLine(&logger, "stop");
            return {};
        }
    }
}

}  // namespace

Status Run(const Context& ctx, const statedir::Dir& dir, const std::string& logPath) {
    std::optional<files::LogFile> file;
    if (!logPath.empty()) {
        auto opened = files::LogFile::open(logPath);
        if (!opened) return std::unexpected(opened.error());
        file = std::move(*opened);
    }
    Logger logger;
    if (file) logger.file = &*file;
    Status result = runDaemon(ctx, dir, logger);
    // Whoever reads the file learns why the daemon is gone; standard error still gets the text.
    constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
    if (!result && file) logLine(&logger, "tarn_ledger stopped: " + oneLine(result.error().text, kWhole));
    return result;
}

}  // namespace tarn::agent
