/*
 * Exercises the file helpers on a real file system, beneath a scratch directory. Most cases plant
 * something at the target or at the temporary name, call atomicWrite, and then check three things:
 * the result, the exact error text, and that the planted object is unchanged. The rest cover tree
 * removal, limited reads and path joining. Cases that need a file of another owner run last in
 * their tests, because they skip the remainder unless the process is root.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// Googletest builds a new fixture for each test, so every test has its own scratch_ member, and
// path() puts a name beneath it.
class AtomicWrite : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_ / name; }
    static std::string slurp(const std::string& p) { return test::readFile(p); }
    static mode_t mode(const std::string& p) { return test::fileMode(p); }
    test::ScratchDir scratch_{"files"};
};

// The first write must not inherit 0666 from the old target; the second must not lose bits to the
// mask, which would turn 0644 into 0600.
TEST_F(AtomicWrite, SetsExactModeWhateverTheTargetAndMask) {
    const std::string target = path("status.json");
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0666);
    ASSERT_TRUE(atomicWrite(target, "new", 0600));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode(target), 0600u);

    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t old = ::umask(0077);
    const auto written = atomicWrite(path("status.env"), "x", 0644);
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode(path("status.env")), 0644u);
    EXPECT_FALSE(exists(path("status.env.tmp")));
}

TEST_F(AtomicWrite, TruncatesAStaleTemporary) {
    // Longer than the new content on purpose: without truncation, 997 of these bytes would follow
    // the 3 written.
    std::ofstream(path("status.json.tmp")) << std::string(1000, 'g');
    ASSERT_TRUE(atomicWrite(path("status.json"), "{}\n", 0644));
    EXPECT_EQ(slurp(path("status.json")), "{}\n");
    EXPECT_FALSE(exists(path("status.json.tmp")));
}

TEST_F(AtomicWrite, ReadersSeeTheOldOrTheNewContentNeverAMix) {
    const std::string target = path("status.json");
    // Both contents are far larger than one read chunk, so a reader is often in the middle of a
    // file when the rename happens. Their letters and lengths differ, so a mixture or a cut copy
    // equals neither.
    const std::string a = "{\"n\":\"" + std::string(256 * 1024, 'a') + "\"}\n";
    const std::string b = "{\"n\":\"" + std::string(128 * 1024, 'b') + "\"}\n";
    ASSERT_TRUE(atomicWrite(target, a, 0644));
    std::atomic<bool> done{false};
    int reads = 0, torn = 0;
    std::thread reader([&] {
        while (!done) {
            const auto got = readFile(target);
            ++reads;
            // A failed read counts as torn too, because the target must have a file under its name
            // at every moment.
            if (!got || (*got != a && *got != b)) ++torn;
        }
    });
    // Starts with b over the a written above and then alternates, so each write changes the
    // content.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(atomicWrite(target, i % 2 ? a : b, 0644));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(AtomicWrite, MissingDirectoryGivesTheOpenErrorAndLeavesNothing) {
    const auto r = atomicWrite(path("nope/seq"), "1\n", 0600);
    ASSERT_FALSE(r);
    // The error names the temporary, as that is the first file opened. The missing parent is not
    // created on the way.
    EXPECT_EQ(r.error().text, "open " + path("nope/seq.tmp") + ": No such file or directory");
    EXPECT_TRUE(r.error().is(ENOENT));
    EXPECT_FALSE(exists(path("nope")));
}

// A file cannot be renamed over a directory. By then the temporary is complete, and in a private
// folder a failed rename leaves it for the next write to reuse.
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
    // Following the link would truncate the victim and fill it with the new content.
    std::filesystem::create_symlink(victim, path("pid.tmp"));
    ASSERT_FALSE(atomicWrite(path("pid"), "666\n", 0644));
    EXPECT_EQ(slurp(victim), "keep");
}

// A hard link planted at the temporary name, or a temporary another account left there, is never
// truncated or written through: it may be the only other name of a file anywhere on the flash.
TEST_F(AtomicWrite, RefusesAHardLinkOrAForeignFileAtTheTemporaryName) {
    const std::string victim = path("victim");
    test::writeFile(victim, "keep", 0644);
    // O_NOFOLLOW does not help against a hard link, which is a regular file; only the link count
    // gives it away.
    ASSERT_EQ(::link(victim.c_str(), path("seq.tmp").c_str()), 0);
    const auto r = atomicWrite(path("seq"), "7\n", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + path("seq.tmp") + ": it has more than one link");
    EXPECT_EQ(slurp(victim), "keep");
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    test::writeFile(path("state.json.tmp"), "theirs", 0666);
    // The process is root here, so any other owner makes the file foreign. It is writable by all,
    // which shows that ownership decides and not access.
    ASSERT_EQ(::chown(path("state.json.tmp").c_str(), 65534, 65534), 0);
    const auto foreign = atomicWrite(path("state.json"), "{}\n", 0600);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text, "open " + path("state.json.tmp") + ": it belongs to another user");
    EXPECT_EQ(slurp(path("state.json.tmp")), "theirs");
}

// In a folder others can write in, the temporary is a fresh name made with O_EXCL: nothing planted
// beside the target is ever adopted, the temporary never stays, and a target that is a hard link
// or another account's file, or a folder that is a link, is left alone.
TEST_F(AtomicWrite, SharedFoldersTakeNothingPlantedThere) {
    const std::string victim = path("victim");
    test::writeFile(victim, "keep", 0644);
    const std::string www = path("www");
    std::filesystem::create_directory(www);
    const std::string target = www + "/status.json";
    // This is the name a private write would use. A shared write must neither open it nor fail
    // because of it.
    ASSERT_EQ(::link(victim.c_str(), (target + ".tmp").c_str()), 0);
    // Shaped like a fresh temporary, with 16 hex digits, but the name drawn at random is another
    // one.
    std::filesystem::create_symlink(victim, target + ".tmp.0000000000000000");
    ASSERT_TRUE(atomicWrite(target, "{}\n", 0644, Folder::Shared));
    EXPECT_EQ(slurp(target), "{}\n");
    EXPECT_EQ(mode(target), 0644u);
    EXPECT_EQ(slurp(victim), "keep");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(www)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Only the target and the two planted names remain, so the temporary was renamed and not
    // copied.
    EXPECT_EQ(names, (std::vector<std::string>{"status.json", "status.json.tmp", "status.json.tmp.0000000000000000"}));

    // A target that is a second name of another file is not replaced.
    std::filesystem::remove(target);
    ASSERT_EQ(::link(victim.c_str(), target.c_str()), 0);
    // Here the temporary is written in full before the target is examined, so the refusal also has
    // to remove it.
    auto r = atomicWrite(target, "{}\n", 0644, Folder::Shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "refusing " + target + ": it has more than one link");
    EXPECT_EQ(slurp(victim), "keep");
    // The three are the linked target and the two names planted earlier.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(www), {}), 3) << "no temporary left";

    // A folder planted as a link to somewhere else.
    std::filesystem::create_symlink(www, path("elsewhere"));
    r = atomicWrite(path("elsewhere") + "/x.json", "{}\n", 0644, Folder::Shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "refusing " + path("elsewhere") + "/x.json: its folder is a symbolic link");
    EXPECT_FALSE(exists(www + "/x.json"));

    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    // Removed first, as the target is still a hard link to the victim, and writing to it would
    // change the victim as well.
    std::filesystem::remove(target);
    test::writeFile(target, "theirs", 0644);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    r = atomicWrite(target, "{}\n", 0644, Folder::Shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "refusing " + target + ": it belongs to another user");
    EXPECT_EQ(slurp(target), "theirs");
    const std::string theirs = path("theirs");
    // Root could write in this folder without trouble, so the refusal can only come from the check
    // of its owner.
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    r = atomicWrite(theirs + "/x.json", "{}\n", 0644, Folder::Shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "refusing " + theirs + "/x.json: its folder belongs to another user");
}

// Whatever another account plants at the temporary name, the write neither blocks nor goes
// anywhere but a regular file of its own.
TEST_F(AtomicWrite, RefusesAFifoASocketOrADirectoryAtTheTemporaryName) {
    // With no reader on this FIFO, a blocking open for writing would wait forever.
    ASSERT_EQ(::mkfifo(path("fifo.tmp").c_str(), 0666), 0);
    std::filesystem::create_directory(path("dir.tmp"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = path("socket.tmp");
    // sun_path has a fixed size, and the copy below includes the closing NUL.
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Binding is what creates the socket file at that name.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    for (const char* name : {"fifo", "dir", "socket"}) {
        SCOPED_TRACE(name);
        const std::string target = path(name);
        // Run on another thread so that a blocked open shows as a failure after five seconds and
        // does not hang the whole test run.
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
        // The refusal comes before the rename, so no target appears.
        EXPECT_FALSE(exists(target));
    }
    ::close(sock);
}

TEST_F(AtomicWrite, APathHoldingANulIsRefused) {
    const std::string cut = path("status.json");
    // The length is given because a string built from the bare literal would end at its first NUL.
    const auto r = atomicWrite(cut + std::string("\0.x", 3), "{}\n", 0644);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EINVAL)) << r.error().text;
    // The system would have seen only the part before the NUL, so neither that name nor its
    // temporary may exist.
    EXPECT_FALSE(exists(cut + ".tmp"));
    EXPECT_FALSE(exists(cut));
    EXPECT_FALSE(mkdirAll(path("a") + std::string("\0b", 2), 0755));
    EXPECT_FALSE(exists(path("a")));
}

// The tree holds one link to a directory and one to a file, both leading outside it. Following
// either would delete something that the last checks expect to find.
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
    // A plain file as the argument takes the unlink path, without any listing.
    ASSERT_TRUE(removeTree(outside + "/key.json"));
    EXPECT_FALSE(exists(outside + "/key.json"));
}

TEST_F(AtomicWrite, ReadSecretPrefixStopsOneByteAfterTheLimit) {
    const std::string file = path("archive");
    std::ofstream(file) << std::string(10000, 'a');
    // The expected size is the smaller of limit + 1 and the file's 10000 bytes. Limits 4095 and
    // 4096 lie on either side of a full 4096-byte chunk; limit 9999 is met by reads of up to 4096,
    // 4096 and 1808 bytes.
    for (const auto& [limit, want] : {std::pair<std::size_t, std::size_t>{0, 1}, {4095, 4096}, {4096, 4097},
                                      {9999, 10000}, {10000, 10000}, {65536, 10000}}) {
        auto read = readSecretPrefix(file, limit);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(read->size(), want) << limit;
    }
    EXPECT_FALSE(readSecretPrefix(path("missing"), 10));
}

// Covers the plain case, extra slashes, the root, which must not become "//seq", and an empty
// directory, which must not turn a relative name into an absolute one.
TEST(Join, JoinsWithOneSlash) {
    EXPECT_EQ(join("/x", "seq"), "/x/seq");
    EXPECT_EQ(join("/x//", "seq"), "/x/seq");
    EXPECT_EQ(join("/", "seq"), "/seq");
    EXPECT_EQ(join("", "seq"), "seq");
}

}  // namespace
}  // namespace tarn::files
