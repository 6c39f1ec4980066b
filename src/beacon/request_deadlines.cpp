/*
 * Keeps one deadline per connection in a fixed table of slots, searched from the front under one
 * lock. The serving thread fills and arms slots, while the watcher calls cutLate in turns; each
 * call leaves behind the context that can wake the watcher and the time it will wake by itself.
 * armLocked cancels that context when a new deadline comes earlier.
 */
#include "beacon/request_deadlines.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace tarn::beacon {

RequestDeadlines::RequestDeadlines(std::size_t connections, Clock::duration allowed)
    : allowed_(allowed), slots_(connections) {}

RequestDeadlines::Slot* RequestDeadlines::add(int fd) {
    const std::lock_guard lock(mu_);
    const auto free = std::ranges::find(slots_, -1, &Slot::fd);
    if (free == slots_.end()) return nullptr;
    free->fd = fd;
    armLocked(*free);
    return &*free;
}

void RequestDeadlines::arm(Slot* slot) {
    if (!slot) return;
    const std::lock_guard lock(mu_);
    armLocked(*slot);
}

void RequestDeadlines::armLocked(Slot& slot) {
    slot.armed = true;
    slot.deadline = Clock::now() + allowed_;
    // Deadlines are armed in time order, so this holds only when the watcher sleeps with
    // nothing armed: one wake-up per quiet spell, not one per request.
    if (slot.deadline < wakeAt_) {
        // wake_ has a value here: until the first cutLate, wakeAt_ is the minimum, and no deadline
        // lies below that.
        wakeAt_ = slot.deadline;
        wake_->cancel();
    }
}

void RequestDeadlines::disarm(Slot* slot) {
    if (!slot) return;
    const std::lock_guard lock(mu_);
    slot->armed = false;
}

void RequestDeadlines::remove(Slot* slot) {
    if (!slot) return;
    const std::lock_guard lock(mu_);
    *slot = Slot{};
}

std::optional<RequestDeadlines::Clock::time_point> RequestDeadlines::cutLate(const Context& wake) {
    const std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Slot& slot : slots_) {
        if (slot.fd < 0 || !slot.armed) continue;
        if (slot.deadline <= now) {
            ::shutdown(slot.fd, SHUT_RDWR);
            // Cuts each late request once, not again on every pass.
            slot.armed = false;
        } else if (!next || slot.deadline < *next) {
            next = slot.deadline;
        }
    }
    wake_ = wake;
    wakeAt_ = next.value_or(Clock::time_point::max());
    return next;
}

}  // namespace tarn::beacon
