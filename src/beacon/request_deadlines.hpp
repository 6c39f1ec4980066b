#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.hpp"

namespace tarn::beacon {

// The time each open connection has left to deliver its request, and the cut for those that
// do not. The serving thread adds, arms, disarms and removes connections; one watcher thread
// calls cutLate. Everything is guarded by one lock, so the watcher never touches a socket that
// the serving thread has closed, as long as remove comes before the close.
class RequestDeadlines {
public:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        int fd = -1;  // -1: free
        bool armed = false;
        Clock::time_point deadline{};
    };

    // Room for `connections` open connections at once, each allowed `allowed` per request.
    RequestDeadlines(std::size_t connections, Clock::duration allowed);

    // A new connection on socket fd, armed from now; nullptr when no slot is free (the
    // connection then has no deadline). The other calls accept nullptr and do nothing.
    Slot* add(int fd);
    // The connection waits for a request from now on / its request is in.
    void arm(Slot* slot);
    void disarm(Slot* slot);
    // Frees the slot; to be called before the connection's socket is closed.
    void remove(Slot* slot);

    // Shuts down (both ways, without closing) the socket of every armed connection whose
    // deadline has passed, and returns the earliest deadline still to come. `wake` is
    // cancelled when a connection is armed with an earlier deadline than that.
    std::optional<Clock::time_point> cutLate(const Context& wake);

private:
    void armLocked(Slot& slot);

    const Clock::duration allowed_;
    std::mutex mu_;
    std::vector<Slot> slots_;  // sized once: the serving thread keeps pointers into it
    std::optional<Context> wake_;
    Clock::time_point wakeAt_ = Clock::time_point::min();  // nobody to wake yet
};

}  // namespace tarn::beacon
