#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tarn {

// A cancellation and deadline scope, shared by copies. A child ends when its parent does,
// when it is cancelled, or when its own deadline passes.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    static Context background();
    Context withCancel() const;
    Context withDeadline(Clock::time_point deadline) const;
    Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

    void cancel() const;
    bool done() const;
    // "context canceled" or "context deadline exceeded" once done; nothing before.
    std::optional<Error> err() const;
    // The earliest deadline of this context and its parents, if any.
    std::optional<Clock::time_point> deadline() const;
    // Waits until done or until `timeout` passes; returns done().
    bool waitDone(Clock::duration timeout) const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace tarn
