// Millisecond times past January 2038 survive every place they travel through: the router
// build is 32-bit, where long is 32 bits and only musl's 64-bit time_t stands between the
// agent and a clock that wraps.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/envelope.hpp"
#include "agent/state.hpp"
#include "base/clock.hpp"
#include "canon/canonical.hpp"
#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

// Checked while compiling, so a target with a narrow time_t fails the build before a test can run.
static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t ends in January 2038");

// In seconds this is 4102444800, above the signed 32-bit maximum of 2147483647. The odd 123 ms
// reveal a value rounded to seconds on the way.
constexpr std::int64_t k2100Ms = 4'102'444'800'123;  // 2100-01-01T00:00:00.123Z
constexpr std::int64_t kBigSeq = 5'000'000'000;      // beyond 32 bits too

// The bounds are whole seconds, so the reading is divided down to the same unit before it is
// compared.
TEST(TimeRange, ClockReadsMillisecondsOfTheWideTime) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t ms = nowMillis();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, after);
}

// The numbers must appear as plain digits. A sequence number narrowed to 32 bits would read
// 705032704 instead of 5000000000, and an exponent form would not match either.
TEST(TimeRange, PayloadCarriesTimesPast2038Unchanged) {
    const auto text = canon::Canonical(payloadMap(defaultConfig().label, "0x0000000000000000000000000000000000000001",
                                                  "heartbeat", kBigSeq, k2100Ms));
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_NE(text->find("\"ts\":4102444800123"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"seq\":5000000000"), std::string::npos) << *text;
}

// Covers the trip to disk and back, then the two status encoders, which get the original st and so
// do not depend on the reload.
TEST(TimeRange, StateAndStatusFilesKeepTimesPast2038) {
    const test::ScratchDir dir("time-range");

    Persisted st;
    st.registered = true;
    st.lastHeartbeatMs = k2100Ms;
    st.seq = kBigSeq;
    ASSERT_TRUE(saveState(statedir::Dir(dir.path()), st));
    const Persisted back = loadState(statedir::Dir(dir.path()));
    EXPECT_EQ(back.lastHeartbeatMs, k2100Ms);
    EXPECT_EQ(back.seq, kBigSeq);

    const PublicStatus ps = publicStatus(defaultConfig(), "0x0000000000000000000000000000000000000001", st);
    EXPECT_NE(encodeStatus(ps).find("4102444800123"), std::string::npos);
    // The closing line feed pins the end of the number, so extra digits would fail.
    EXPECT_NE(encodeStatusEnv(ps).find("LAST_MS=4102444800123\n"), std::string::npos) << encodeStatusEnv(ps);
}

}  // namespace
}  // namespace tarn::agent
