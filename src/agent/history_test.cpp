/*
 * Checks the history file from both ends: the exact bytes encodeHistory produces, and what
 * loadHistory accepts back. Attempts go through appendHistory, which reloads, trims and rewrites
 * the file on every call, so the tests observe its state through loadHistory. Each test works in
 * its own scratch directory, and the file-level cases reuse one path, so the order of writing,
 * removing and linking matters.
 */
#include "agent/history.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

// The type is one of the three that parseLine accepts; with another, the appended entry would be
// dropped on the next load.
Attempt attemptAt(std::int64_t atMs, bool ok, std::string failure = "", int http = 200) {
    Attempt a;
    a.type = "heartbeat";
    a.atMs = atMs;
    a.ok = ok;
    a.failure = std::move(failure);
    a.http = http;
    return a;
}

TEST(History, ExactBytesAndRoundTrip) {
    EXPECT_EQ(statedir::historyCopyPath("/tmp/upload/tarnledger_status.json"), "/tmp/upload/tarnledger_status.history.json");
    // A trailing ".json" is replaced, while a name without it just gains the suffix.
    EXPECT_EQ(statedir::historyCopyPath("/www/status"), "/www/status.history.json");
    EXPECT_EQ(statedir::historyCopyPath(""), "");
    EXPECT_EQ(encodeHistory({}), "{\"entries\":[\n]}\n");
    // Covers a negative time, a dash in a class, an empty class and a zero status.
    const std::vector<HistoryEntry> entries{{1766040000123, "heartbeat", true, "", 200},
                                            {1766040300456, "register", false, "not-registered", 404},
                                            {-5, "cycle", false, "local", 0}};
    EXPECT_EQ(encodeHistory(entries),
              "{\"entries\":[\n"
              "[1766040000123,\"heartbeat\",true,\"\",200],\n"
              "[1766040300456,\"register\",false,\"not-registered\",404],\n"
              "[-5,\"cycle\",false,\"local\",0]\n"
              "]}\n");
    test::ScratchDir dir{"history"};
    test::writeFile(dir / "h.json", encodeHistory(entries), 0644);
    EXPECT_EQ(loadHistory(dir / "h.json"), entries);
}

// Appending keeps the newest 288, oldest first; each write replaces the file whole.
TEST(History, KeepsTheLast288Attempts) {
    test::ScratchDir dir{"history"};
    const std::string status = dir / "www/status.json";
    std::filesystem::create_directories(dir / "www");
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(appendHistory(status, attemptAt(1000 + i, i % 7 != 0, i % 7 != 0 ? "" : "network", i % 7 ? 200 : 0)));
    const auto entries = loadHistory(statedir::historyCopyPath(status));
    ASSERT_EQ(entries.size(), kHistoryLength);
    // Times run from 1000 to 1299; dropping the oldest 12 of 300 leaves 1012 in front.
    EXPECT_EQ(entries.front().atMs, 1000 + 300 - 288);
    EXPECT_EQ(entries.back().atMs, 1299);
    EXPECT_EQ(test::fileMode(statedir::historyCopyPath(status)), 0644u);
    // The status file itself is never created here, so the history is the one entry expected.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "www"), {}), 1) << "no temporary left";

    // A daemon's start record is no attempt; no public copy, no history.
    Attempt start;
    ASSERT_TRUE(appendHistory(status, start));
    ASSERT_TRUE(appendHistory("", attemptAt(1, true)));
    EXPECT_EQ(loadHistory(statedir::historyCopyPath(status)).size(), kHistoryLength);
}

// What is not the agent's own file starts a new history; damaged lines are passed over.
TEST(History, ReadsOnlyWhatItWrote) {
    test::ScratchDir dir{"history"};
    const std::string path = dir / "h.json";
    const std::string good = "[5,\"heartbeat\",true,\"\",200]";
    struct Case {
        std::string text;
        std::size_t want;
    };
    // The second case loses only its middle line, which lacks the closing bracket. The last holds
    // a good line, but its 71680 leading line feeds exceed the 65536-byte limit, so nothing is
    // parsed.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {"{\"entries\":[\n" + good + ",\n" + good + "\n]}\n", 2},
             {"{\"entries\":[\n" + good + ",\n[5,\"heartbeat\",true,\"\",20\n" + good + "\n]}\n", 2},
             {"[5,\"x<y\",true,\"\",200]\n[5,\"heartbeat\",yes,\"\",200]\n[5,\"heartbeat\",true,\"\",200,1]\n", 0},
             {"[5,\"heartbeat\",true,\"a\\\"b\",200]\n[5,\"login\",true,\"\",200]\n", 0},
             {"not json at all", 0},
             {std::string(70 * 1024, '\n') + good + "\n", 0},
         }) {
        SCOPED_TRACE(text.substr(0, 80));
        test::writeFile(path, text, 0644);
        EXPECT_EQ(loadHistory(path).size(), want);
    }
    std::filesystem::remove(path);
    // The target holds a valid line, so an empty result comes from refusing the link, not from its
    // content.
    test::writeFile(dir / "elsewhere", good + "\n", 0644);
    std::filesystem::create_symlink(dir / "elsewhere", path);
    EXPECT_TRUE(loadHistory(path).empty());
    // The name must be free again, since link() fails on an existing path.
    std::filesystem::remove(path);
    ASSERT_EQ(::link((dir / "elsewhere").c_str(), path.c_str()), 0);
    EXPECT_TRUE(loadHistory(path).empty());
}

}  // namespace
}  // namespace tarn::agent
