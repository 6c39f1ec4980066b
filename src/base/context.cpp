/*
 * Implements cancellation and deadlines as a tree of shared states. A child owns its parent, while
 * the parent refers to its children weakly, so finished children can go and ancestors stay
 * reachable. Cancelling travels down the tree; a deadline is found by walking up it.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarn {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;

    // The children are taken out under the lock but cancelled after its release, so no parent
    // mutex is held while a child's is taken. A repeated call returns at once.
    void cancelTree() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (cancelled) return;
            cancelled = true;
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& w : kids)
            if (auto k = w.lock()) k->cancelTree();
    }
    bool isCancelled() {
        std::lock_guard lock(mu);
        return cancelled;
    }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
    auto child = std::make_shared<State>();
    child->parent = s_;
    bool parentCancelled;
    {
        // Checking the flag and adding the child under one lock closes a gap: a concurrent
        // cancelTree() either finds the child in the list or has already set the flag copied
        // below.
        std::lock_guard lock(s_->mu);
        parentCancelled = s_->cancelled;
        if (!parentCancelled) {
            // A long-lived parent (the daemon's) gets children every cycle; forget the dead ones.
            std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            s_->children.push_back(child);
        }
    }
    if (parentCancelled) child->cancelled = true;
    return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
    Context c = withCancel();
    // Set without a lock: the child is already in its parent's list, but cancelTree() does not
    // read deadline.
    c.s_->deadline = deadline;
    return c;
}

void Context::cancel() const { s_->cancelTree(); }

// Cancellation is tested first, so it is the reported reason even when the deadline has passed
// too.
std::optional<Error> Context::err() const {
    if (s_->isCancelled()) return Error::msg("context canceled");
    if (auto d = deadline(); d && Clock::now() >= *d) return Error::msg("context deadline exceeded");
    return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

// The earliest deadline on the path to the root wins, so a child cannot extend its parent's time.
std::optional<Context::Clock::time_point> Context::deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = s_.get(); s; s = s->parent.get())
        if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    return best;
}

bool Context::waitDone(Clock::duration timeout) const {
    auto until = Clock::now() + timeout;
    // Nothing notifies cv when a deadline passes, so the wait itself must end there.
    if (auto d = deadline(); d && *d < until) until = *d;
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
    // done() locks the same mutex through isCancelled(); calling it with the lock still held would
    // deadlock.
    lock.unlock();
    return done();
}

}  // namespace tarn
