#include "agent/run_events.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

// Whether sig still waits in the process's pending set, not yet taken by anyone.
bool pending(int sig) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Sends sig to the whole process, as the daemon receives it, and waits until it has left the
// kernel's pending set, where a second signal of its kind would merge with it. Nothing is
// drained meanwhile: the daemon does not look at its queue while a cycle runs.
void send(int sig) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (pending(sig)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "signal " << sig << " was not taken in";
        std::this_thread::sleep_for(1ms);
    }
}

TEST(SignalQueue, KeepsTwoSignalsInTheirOrderAndDropsTheRest) {
    auto q = SignalQueue::open();
    ASSERT_TRUE(q) << q.error().what();
    EXPECT_EQ(::signal(SIGHUP, SIG_DFL), SIG_IGN) << "SIGHUP is not ignored";
    struct Case {
        std::vector<int> sent, queued;
    };
    for (const auto& [sent, queued] : std::initializer_list<Case>{
             {{SIGTERM, SIGUSR1, SIGINT}, {SIGTERM, SIGUSR1}},
             {{SIGUSR1, SIGUSR1, SIGUSR1}, {SIGUSR1, SIGUSR1}},
             {{SIGINT}, {SIGINT}}}) {
        SCOPED_TRACE(sent.size());
        for (int sig : sent) send(sig);
        // The descriptor counts every signal taken in, once it has been queued or dropped.
        pollfd p{q->fd(), POLLIN, 0};
        for (std::uint64_t seen = 0, n = 0; seen < sent.size(); seen += n) {
            ASSERT_EQ(::poll(&p, 1, 2000), 1);
            ASSERT_EQ(::read(q->fd(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
        }
        std::vector<int> got;
        while (!q->empty()) got.push_back(q->pop());
        EXPECT_EQ(got, queued);
    }

    send(SIGUSR1);
    pollfd p{q->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    q->drain();
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "still readable after drain";
    ASSERT_FALSE(q->empty());
    EXPECT_EQ(q->pop(), SIGUSR1);
}

TEST(Timer, FiresOnceAndForgetsAnExpiryWhenArmedAgain) {
    auto t = Timer::open();
    ASSERT_TRUE(t) << t.error().what();
    EXPECT_FALSE(t->consume());
    t->arm(0ns);
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(t->consume());
    EXPECT_FALSE(t->consume()) << "a one-shot timer fired twice";
    t->arm(0ns);
    std::this_thread::sleep_for(5ms);
    t->arm(1h);
    EXPECT_FALSE(t->consume()) << "re-arming kept the expiry that was pending";
}

}  // namespace
}  // namespace tarn::agent
