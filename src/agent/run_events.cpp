#include "agent/run_events.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarn::agent {

Result<SignalQueue> SignalQueue::open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return fail(Error::sys("sigprocmask", "", e));
    SignalQueue q;
    q.fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!q.fd_) return fail(Error::sys("signalfd", "", errno));
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, nullptr);
    return q;
}

void SignalQueue::drain() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(fd_.get(), &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof info)) return;
        if (size_ < queue_.size()) queue_[size_++] = static_cast<int>(info.ssi_signo);
    }
}

int SignalQueue::pop() {
    const int sig = queue_[0];
    queue_[0] = queue_[1];
    --size_;
    return sig;
}

Result<Timer> Timer::open() {
    Timer t;
    t.fd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!t.fd_) return fail(Error::sys("timerfd_create", "", errno));
    return t;
}

void Timer::arm(std::chrono::nanoseconds after) {
    using namespace std::chrono;
    if (after <= nanoseconds::zero()) after = nanoseconds(1);  // zero would disarm it
    itimerspec spec{};
    const auto secs = duration_cast<seconds>(after);
    spec.it_value.tv_sec = static_cast<time_t>(secs.count());
    spec.it_value.tv_nsec = static_cast<long>((after - secs).count());
    ::timerfd_settime(fd_.get(), 0, &spec, nullptr);
}

bool Timer::consume() {
    std::uint64_t expiries = 0;
    return ::read(fd_.get(), &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
}

}  // namespace tarn::agent
