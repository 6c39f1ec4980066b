#pragma once
// The two event sources of the daemon loop, both plain descriptors for poll().
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::agent {

// SIGTERM, SIGINT and SIGUSR1 taken out of normal delivery and queued, in the order they
// arrive, by a background thread; the queue holds at most two, further signals are dropped
// while it is full. The thread reads them as they come, also while a cycle runs, so two
// requests during one cycle stay two and a stop is not overtaken by a later request.
// SIGHUP is ignored. The three stay blocked after the queue closes, so a late signal cannot
// end the process with a status other than the one the daemon returns.
class SignalQueue {
public:
    static Result<SignalQueue> open();
    SignalQueue(SignalQueue&&) noexcept;
    SignalQueue& operator=(SignalQueue&&) noexcept;
    ~SignalQueue();  // stops the background thread
    // Readable when signals were queued since the last drain().
    int fd() const;
    // Clears fd()'s readiness; the queue itself is kept.
    void drain();
    bool empty() const;
    int pop();

private:
    struct Shared;
    SignalQueue();
    std::unique_ptr<Shared> s_;
};

// A one-shot timer on the monotonic clock; arming it again discards an expiry not yet read.
class Timer {
public:
    static Result<Timer> open();
    int fd() const { return fd_.get(); }
    void arm(std::chrono::nanoseconds after);
    // Reads a pending expiry; true when there was one.
    bool consume();

private:
    UniqueFd fd_;
};

}  // namespace tarn::agent
