#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::files {
namespace {

class AtomicWrite : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_ / name; }
    static std::string slurp(const std::string& p) { return test::readFile(p); }
    static mode_t mode(const std::string& p) { return test::fileMode(p); }
    test::ScratchDir scratch_{"files"};
};

TEST_F(AtomicWrite, SetsExactModeWhateverTheTargetAndMask) {
    const std::string target = path("status.json");
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0666);
    ASSERT_TRUE(atomicWrite(target, "new", 0600));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode(target), 0600u);

    const mode_t old = ::umask(0077);
    const auto written = atomicWrite(path("status.env"), "x", 0644);
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode(path("status.env")), 0644u);
    EXPECT_FALSE(exists(path("status.env.tmp")));
}

TEST_F(AtomicWrite, TruncatesAStaleTemporary) {
    std::ofstream(path("status.json.tmp")) << std::string(1000, 'g');
    ASSERT_TRUE(atomicWrite(path("status.json"), "{}\n", 0644));
    EXPECT_EQ(slurp(path("status.json")), "{}\n");
    EXPECT_FALSE(exists(path("status.json.tmp")));
}

TEST_F(AtomicWrite, ReadersSeeTheOldOrTheNewContentNeverAMix) {
    const std::string target = path("status.json");
    const std::string a = "{\"n\":\"" + std::string(256 * 1024, 'a') + "\"}\n";
    const std::string b = "{\"n\":\"" + std::string(128 * 1024, 'b') + "\"}\n";
    ASSERT_TRUE(atomicWrite(target, a, 0644));
    std::atomic<bool> done{false};
    int reads = 0, torn = 0;
    std::thread reader([&] {
        while (!done) {
            const auto got = readFile(target);
            ++reads;
            if (!got || (*got != a && *got != b)) ++torn;
        }
    });
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(atomicWrite(target, i % 2 ? a : b, 0644));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(AtomicWrite, MissingDirectoryGivesTheOpenErrorAndLeavesNothing) {
    const auto r = atomicWrite(path("nope/seq"), "1\n", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + path("nope/seq.tmp") + ": No such file or directory");
    EXPECT_TRUE(r.error().is(ENOENT));
    EXPECT_FALSE(exists(path("nope")));
}

TEST_F(AtomicWrite, TargetThatIsADirectoryFailsAtRenameAndKeepsTheTemporary) {
    std::filesystem::create_directory(path("state.json"));
    const auto r = atomicWrite(path("state.json"), "{}\n", 0600);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("rename"), std::string::npos);
    EXPECT_EQ(slurp(path("state.json.tmp")), "{}\n");
}

TEST_F(AtomicWrite, RefusesToFollowALinkPlantedAtTheTemporaryName) {
    const std::string victim = path("victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, path("pid.tmp"));
    ASSERT_FALSE(atomicWrite(path("pid"), "666\n", 0644));
    EXPECT_EQ(slurp(victim), "keep");
}

TEST(Join, JoinsWithOneSlash) {
    EXPECT_EQ(join("/x", "seq"), "/x/seq");
    EXPECT_EQ(join("/x//", "seq"), "/x/seq");
    EXPECT_EQ(join("/", "seq"), "/seq");
    EXPECT_EQ(join("", "seq"), "seq");
}

}  // namespace
}  // namespace tarn::files
