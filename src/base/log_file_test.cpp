#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::files {
namespace {

class LogFileTest : public ::testing::Test {
protected:
    test::ScratchDir scratch_{"logfile"};
    std::string log = scratch_ / "log.txt";
    std::string old = log + ".1";
    const std::string line = std::string(999, 'x') + "\n";
};

TEST_F(LogFileTest, AppendsAndMovesTheFileAsideOnceALineTakesItPastTheLimit) {
    test::writeFile(log, "earlier\n", 0644);
    auto file = LogFile::open(log);
    ASSERT_TRUE(file) << file.error().text;
    std::string written = "earlier\n";
    while (written.size() <= kLogLimit) {
        ASSERT_TRUE(file->append(line));
        written += line;
        if (written.size() <= kLogLimit) {
            EXPECT_FALSE(test::fileExists(old));
        }
    }
    // The line that went past the limit is the last one of the old file; a new one begins.
    EXPECT_EQ(test::readFile(old), written);
    EXPECT_TRUE(test::fileExists(log));
    EXPECT_EQ(test::readFile(log), "");
    EXPECT_EQ(test::fileMode(log), 0644u);
    ASSERT_TRUE(file->append("next\n"));
    EXPECT_EQ(test::readFile(log), "next\n");

    // The next rotation replaces the old file.
    for (std::size_t n = 5; n <= kLogLimit; n += line.size()) ASSERT_TRUE(file->append(line));
    EXPECT_EQ(test::readFile(log), "");
    EXPECT_TRUE(test::readFile(old).starts_with("next\n" + line));
}

// The daemon holds the file open while `note` processes rotate it: its next line must land in
// the new file, not in the one moved aside.
TEST_F(LogFileTest, FollowsARotationMadeByAnotherWriter) {
    auto daemon = LogFile::open(log);
    auto note = LogFile::open(log);
    ASSERT_TRUE(daemon && note);
    ASSERT_TRUE(daemon->append("daemon 1\n"));
    while (!test::fileExists(old)) ASSERT_TRUE(note->append(line));
    ASSERT_TRUE(daemon->append("daemon 2\n"));
    EXPECT_EQ(test::readFile(log), "daemon 2\n");
    EXPECT_TRUE(test::readFile(old).starts_with("daemon 1\n"));
}

TEST_F(LogFileTest, AFileThatCannotBeMovedAsideIsEmptied) {
    std::filesystem::create_directories(old + "/kept");
    auto file = LogFile::open(log);
    ASSERT_TRUE(file);
    for (std::size_t n = 0; n <= kLogLimit; n += line.size()) ASSERT_TRUE(file->append(line));
    EXPECT_EQ(test::readFile(log), "");
    ASSERT_TRUE(file->append("next\n"));
    EXPECT_EQ(test::readFile(log), "next\n");
}

// What another account may plant at the name is refused at once: a link (its target is never
// written), a FIFO (no wait for a reader), a directory.
TEST_F(LogFileTest, RefusesAnythingButARegularFile) {
    const std::string victim = scratch_ / "key.json";
    test::writeFile(victim, "secret", 0600);
    std::filesystem::create_symlink(victim, scratch_ / "link");
    ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0666), 0);
    std::filesystem::create_directory(scratch_ / "dir");
    for (const char* name : {"link", "fifo", "dir"}) {
        SCOPED_TRACE(name);
        const std::string path = scratch_ / name;
        auto opened = std::async(std::launch::async, [&] { return LogFile::open(path); });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open return
            opened.wait();
            if (reader >= 0) ::close(reader);
            FAIL() << "open blocked on " << path;
        }
        const auto r = opened.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "open " + path + ": not a regular file");
    }
    EXPECT_EQ(test::readFile(victim), "secret");

    // Planted after the file was opened: the next line is refused as well.
    auto file = LogFile::open(log);
    ASSERT_TRUE(file);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    std::filesystem::create_symlink(victim, log);
    const auto r = file->append("line\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + log + ": not a regular file");
    EXPECT_EQ(test::readFile(victim), "secret");
}

// The log sits where other accounts may plant files: a second name of another file, or another
// account's file, is never appended to.
TEST_F(LogFileTest, RefusesAHardLinkOrAnotherUsersFile) {
    const std::string victim = scratch_ / "shadow";
    test::writeFile(victim, "root:x:0:0\n", 0600);
    ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
    auto r = LogFile::open(log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + log + ": it has more than one link");

    // Planted after the file was opened: the next line is refused as well.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    auto file = LogFile::open(log);
    ASSERT_TRUE(file);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
    const auto appended = file->append("line\n");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text, "open " + log + ": it has more than one link");
    EXPECT_EQ(test::readFile(victim), "root:x:0:0\n");

    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    ASSERT_EQ(::unlink(log.c_str()), 0);
    test::writeFile(log, "theirs\n", 0666);
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    r = LogFile::open(log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + log + ": it belongs to another user");
    EXPECT_EQ(test::readFile(log), "theirs\n");
}

}  // namespace
}  // namespace tarn::files
