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
#include "canon/canonical.hpp"

namespace tarn::agent {
namespace {

static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t ends in January 2038");

constexpr std::int64_t k2100Ms = 4'102'444'800'123;  // 2100-01-01T00:00:00.123Z
constexpr std::int64_t kBigSeq = 5'000'000'000;      // beyond 32 bits too

TEST(TimeRange, ClockReadsMillisecondsOfTheWideTime) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t ms = nowMillis();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, after);
}

TEST(TimeRange, PayloadCarriesTimesPast2038Unchanged) {
    const auto text = canon::Canonical(payloadMap(defaultConfig(), "0x0000000000000000000000000000000000000001",
                                                  "heartbeat", kBigSeq, k2100Ms));
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_NE(text->find("\"ts\":4102444800123"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"seq\":5000000000"), std::string::npos) << *text;
}

TEST(TimeRange, StateAndStatusFilesKeepTimesPast2038) {
    namespace fs = std::filesystem;
    const char* root = std::getenv("TARN_TEST_TMP");
    const fs::path dir = fs::path(root && *root ? root : "/tmp") / ("time-range-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    persisted st;
    st.Registered = true;
    st.LastHeartbeatMs = k2100Ms;
    st.Seq = kBigSeq;
    ASSERT_TRUE(saveState(dir.string(), st));
    const persisted back = loadState(dir.string());
    EXPECT_EQ(back.LastHeartbeatMs, k2100Ms);
    EXPECT_EQ(back.Seq, kBigSeq);

    const PublicStatus ps = publicStatus(defaultConfig(), "0x0000000000000000000000000000000000000001", st);
    EXPECT_NE(encodeStatus(ps).find("4102444800123"), std::string::npos);
    EXPECT_NE(encodeStatusEnv(ps).find("LAST_MS=4102444800123\n"), std::string::npos) << encodeStatusEnv(ps);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::agent
