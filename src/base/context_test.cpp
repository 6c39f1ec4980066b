/*
 * Checks that a deadline ends only the context it was set on, while a cancel at the root ends its
 * descendants, one made afterwards included.
 */
#include "base/context.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Context, CancelReachesChildrenAndDeadlinesExpire) {
    Context root = Context::background();
    Context child = root.withCancel();
    Context timed = child.withTimeout(std::chrono::milliseconds(20));
    EXPECT_FALSE(timed.done());
    EXPECT_TRUE(timed.waitDone(std::chrono::seconds(5)));
    EXPECT_EQ(timed.err()->text, "context deadline exceeded");
    EXPECT_FALSE(child.done());

    // Cancelled from a second thread, so that child can end while waitDone is blocked.
    std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); root.cancel(); });
    EXPECT_TRUE(child.waitDone(std::chrono::seconds(5)));
    t.join();
    EXPECT_EQ(child.err()->text, "context canceled");
    EXPECT_TRUE(root.withCancel().done());
}

}  // namespace
}  // namespace tarn
