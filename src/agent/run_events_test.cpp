#include "agent/run_events.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

TEST(SignalQueue, KeepsTwoPendingSignalsAndDropsTheRest) {
    auto q = SignalQueue::open();
    ASSERT_TRUE(q) << q.error().what();
    EXPECT_EQ(::signal(SIGHUP, SIG_DFL), SIG_IGN) << "SIGHUP is not ignored";
    ASSERT_EQ(::raise(SIGUSR1), 0);  // held back, not delivered: this process would end otherwise
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    q->drain();
    ASSERT_FALSE(q->empty());
    const int first = q->pop();
    ASSERT_FALSE(q->empty());
    const int second = q->pop();
    EXPECT_TRUE(q->empty()) << "a third signal was kept";
    EXPECT_NE(first, second);

    ASSERT_EQ(::raise(SIGUSR1), 0);
    q->drain();
    ASSERT_FALSE(q->empty());
    EXPECT_EQ(q->pop(), SIGUSR1);
    EXPECT_TRUE(q->empty());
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
