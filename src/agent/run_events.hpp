#pragma once
// The two event sources of the daemon loop, both plain descriptors for poll().
#include <array>
#include <chrono>
#include <cstddef>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace tarn::agent {

// SIGTERM, SIGINT and SIGUSR1 taken out of normal delivery and read from a descriptor into a
// queue of at most two; further signals are dropped while it is full. SIGHUP is ignored.
// The three stay blocked after the queue closes, so a late signal cannot end the process
// with a status other than the one the daemon returns.
class SignalQueue {
public:
    static Result<SignalQueue> open();
    int fd() const { return fd_.get(); }
    // Moves every pending signal from the descriptor into the queue.
    void drain();
    bool empty() const { return size_ == 0; }
    int pop();

private:
    UniqueFd fd_;
    std::array<int, 2> queue_{};
    std::size_t size_ = 0;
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
