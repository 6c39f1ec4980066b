#include "base/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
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

// Whatever another account plants at the temporary name, the write neither blocks nor goes
// anywhere but a regular file of its own.
TEST_F(AtomicWrite, RefusesAFifoASocketOrADirectoryAtTheTemporaryName) {
    ASSERT_EQ(::mkfifo(path("fifo.tmp").c_str(), 0666), 0);
    std::filesystem::create_directory(path("dir.tmp"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = path("socket.tmp");
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    for (const char* name : {"fifo", "dir", "socket"}) {
        SCOPED_TRACE(name);
        const std::string target = path(name);
        auto write = std::async(std::launch::async, [&] { return atomicWrite(target, "123\n", 0644); });
        if (write.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked open go on, so the test ends and reports.
            const int reader = ::open((target + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
            write.wait();
            if (reader >= 0) ::close(reader);
            FAIL() << "the write blocked on " << target << ".tmp";
        }
        const auto r = write.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "open " + target + ".tmp: not a regular file");
        EXPECT_FALSE(exists(target));
    }
    ::close(sock);
}

TEST_F(AtomicWrite, APathHoldingANulIsRefused) {
    const std::string cut = path("status.json");
    const auto r = atomicWrite(cut + std::string("\0.x", 3), "{}\n", 0644);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EINVAL)) << r.error().text;
    EXPECT_FALSE(exists(cut + ".tmp"));
    EXPECT_FALSE(exists(cut));
    EXPECT_FALSE(mkdirAll(path("a") + std::string("\0b", 2), 0755));
    EXPECT_FALSE(exists(path("a")));
}

TEST_F(AtomicWrite, RemoveTreeRemovesLinksNeverWhatTheyName) {
    const std::string outside = path("outside");
    ASSERT_TRUE(mkdirAll(outside + "/keep", 0700));
    std::ofstream(outside + "/key.json") << "kept";
    const std::string tree = path("tree");
    ASSERT_TRUE(mkdirAll(tree + "/sub/deeper", 0700));
    std::ofstream(tree + "/sub/deeper/f") << "x";
    std::filesystem::create_symlink(outside, tree + "/sub/dir-link");
    std::filesystem::create_symlink(outside + "/key.json", tree + "/file-link");
    ASSERT_TRUE(removeTree(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(slurp(outside + "/key.json"), "kept");
    EXPECT_TRUE(exists(outside + "/keep"));
    EXPECT_TRUE(removeTree(tree));  // missing: nothing to do
    ASSERT_TRUE(removeTree(outside + "/key.json"));
    EXPECT_FALSE(exists(outside + "/key.json"));
}

TEST_F(AtomicWrite, ReadSecretPrefixStopsOneByteAfterTheLimit) {
    const std::string file = path("archive");
    std::ofstream(file) << std::string(10000, 'a');
    for (const auto& [limit, want] : {std::pair<std::size_t, std::size_t>{0, 1}, {4095, 4096}, {4096, 4097},
                                      {9999, 10000}, {10000, 10000}, {65536, 10000}}) {
        auto read = readSecretPrefix(file, limit);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(read->size(), want) << limit;
    }
    EXPECT_FALSE(readSecretPrefix(path("missing"), 10));
}

TEST(Join, JoinsWithOneSlash) {
    EXPECT_EQ(join("/x", "seq"), "/x/seq");
    EXPECT_EQ(join("/x//", "seq"), "/x/seq");
    EXPECT_EQ(join("/", "seq"), "/seq");
    EXPECT_EQ(join("", "seq"), "seq");
}

}  // namespace
}  // namespace tarn::files
