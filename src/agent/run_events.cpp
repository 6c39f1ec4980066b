/*
 * Turns SIGTERM, SIGINT, SIGUSR1 and a timer into descriptors that one poll loop can wait on. A
 * background thread moves signals from a signalfd into a small queue and then marks an eventfd
 * readable; the loop polls that descriptor, drains it and takes signals out one at a time.
 * SignalQueue::open must run before other threads are started, because they inherit the blocked
 * mask and would otherwise take the signals with their default action.
 */
#include "agent/run_events.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarn::agent {

// Lives on the heap because the reader thread keeps a reference to it: moving a SignalQueue moves
// the pointer and leaves this address valid.
struct SignalQueue::Shared {
    UniqueFd signals;  // signalfd for the three
    UniqueFd wake;     // eventfd: signals were queued
    UniqueFd stop;     // eventfd: the reader is to end
    mutable std::mutex mu;
    // Oldest first; the slots below size are in use, and mu guards both.
    std::array<int, 2> queue{};
    std::size_t size = 0;
    std::atomic<bool> stopping{false};
    std::thread reader;

    ~Shared() {
        // There is no thread when open failed before starting one. Otherwise it must be joined
        // here, before the descriptors it polls are closed; the write to stop ends a poll that has
        // no timeout.
        if (!reader.joinable()) return;
        stopping = true;
        const std::uint64_t one = 1;
        static_cast<void>(::write(stop.get(), &one, sizeof one));
        reader.join();
    }

    // Runs on the background thread, which inherits the blocked mask: each signal is taken
    // from the descriptor as it arrives and queued unless two are waiting already.
    void deliver() {
        while (!stopping) {
            pollfd fds[2] = {{signals.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                // Never give up: a reader that ended would leave the daemon deaf to SIGTERM.
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            // The descriptor does not block, so this empties it and ends when a read finds nothing
            // more.
            while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                {
                    // Queued before the wake-up is written, so a loop that wakes finds the signal
                    // there.
                    const std::lock_guard lock(mu);
                    if (size < queue.size()) queue[size++] = static_cast<int>(info.ssi_signo);
                }
                const std::uint64_t one = 1;
                static_cast<void>(::write(wake.get(), &one, sizeof one));
            }
        }
    }
};

// These members are defined here because Shared is incomplete in the header, and unique_ptr needs
// the full type to destroy it.
SignalQueue::SignalQueue() : s_(std::make_unique<Shared>()) {}
SignalQueue::SignalQueue(SignalQueue&&) noexcept = default;
SignalQueue& SignalQueue::operator=(SignalQueue&&) noexcept = default;
SignalQueue::~SignalQueue() = default;

Result<SignalQueue> SignalQueue::open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    // Blocking comes first: a signalfd receives just signals that are not delivered in the
    // ordinary way.
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return fail(Error::sys("sigprocmask", "", e));
    SignalQueue q;
    Shared& s = *q.s_;
    s.signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s.signals) return fail(Error::sys("signalfd", "", errno));
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.wake || !s.stop) return fail(Error::sys("eventfd", "", errno));
    try {
        s.reader = std::thread([&s] { s.deliver(); });
    } catch (const std::system_error& e) {
        return fail(Error::sys("pthread_create", "", e.code().value()));
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, nullptr);
    return q;
}

int SignalQueue::fd() const { return s_->wake.get(); }

void SignalQueue::drain() {
    std::uint64_t count = 0;
    // One read resets the counter however many signals were announced. Drain before asking
    // empty(): the other way round, a signal arriving in between would lose its wake-up.
    while (::read(s_->wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool SignalQueue::empty() const {
    const std::lock_guard lock(s_->mu);
    return s_->size == 0;
}

// Call it only when empty() is false, as size would wrap below zero. With SIGUSR1 and SIGTERM
// waiting it returns SIGUSR1 and moves SIGTERM to the front.
int SignalQueue::pop() {
    const std::lock_guard lock(s_->mu);
    const int sig = s_->queue[0];
    s_->queue[0] = s_->queue[1];
    --s_->size;
    return sig;
}

Result<Timer> Timer::open() {
    Timer t;
    // The monotonic clock keeps the interval steady when the wall clock is set.
    t.fd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!t.fd_) return fail(Error::sys("timerfd_create", "", errno));
    return t;
}

void Timer::arm(std::chrono::nanoseconds after) {
    using namespace std::chrono;
    if (after <= nanoseconds::zero()) after = nanoseconds(1);  // zero would disarm it
    itimerspec expiry{};
    // The kernel wants nanoseconds below one second: 1.5 s becomes 1 and 500000000. The repeat
    // interval stays zero, so the timer fires once per arm.
    const auto secs = duration_cast<seconds>(after);
    expiry.it_value.tv_sec = static_cast<time_t>(secs.count());
    expiry.it_value.tv_nsec = static_cast<long>((after - secs).count());
    ::timerfd_settime(fd_.get(), 0, &expiry, nullptr);
}

bool Timer::consume() {
    std::uint64_t expiries = 0;
    // False while the timer has not fired, since the read does not block; a successful read resets
    // it, so one expiry is reported once.
    return ::read(fd_.get(), &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
}

}  // namespace tarn::agent
