/*
 * Exercises the stored counter through real files: what readSeq makes of different contents, what
 * nextSeq hands out and writes back, and whether failures or concurrent callers disturb the
 * numbering. The fixture supplies the scratch directory, and state passes between calls only
 * through the files "seq" and "seq.lock" in it. The concurrency test runs processes first and
 * threads second, and the threads continue from the number where the processes stopped.
 */
#include "statedir/counter.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::statedir {
namespace {

namespace fs = std::filesystem;

class Seq : public ::testing::Test {
protected:
    // Builds a new Dir on each call, so no test can lean on state kept inside the object.
    Dir dir() const { return Dir(scratch_.path()); }
    std::string path(const std::string& name) const { return scratch_ / name; }
    std::string slurp(const std::string& name) const { return test::readFile(scratch_ / name); }
    void put(const std::string& name, const std::string& bytes) const { test::writeFile(scratch_ / name, bytes); }
    test::ScratchDir scratch_{"seq"};
};

TEST_F(Seq, ReadsStoredValueAndStoresTheNext) {
    struct Case { std::optional<std::string> stored; std::int64_t read; std::int64_t next; };
    // Contents that do not parse, or are negative, read as 0, so the next number is 1. The last
    // three rows walk the upper limit: the largest value is still handed out, after it the count
    // restarts at 1, and one beyond it no longer parses.
    for (const auto& [stored, read, next] : std::initializer_list<Case>{
             {std::nullopt, 0, 1},
             {" \n 41 \r\n\t", 41, 42},
             {"+7", 7, 8},
             {"-5", 0, 1},
             {"-0", 0, 1},
             {"abc", 0, 1},
             {"1.5", 0, 1},
             {"12 3", 0, 1},
             {"", 0, 1},
             {"9223372036854775806", 9223372036854775806, 9223372036854775807},
             {"9223372036854775807", 9223372036854775807, 1},
             {"9223372036854775808", 0, 1}}) {
        SCOPED_TRACE(stored.value_or("<absent>"));
        fs::remove(path("seq"));
        if (stored) put("seq", *stored);
        EXPECT_EQ(readSeq(dir()), read);
        const auto got = nextSeq(dir());
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, next);
        EXPECT_EQ(slurp("seq"), std::to_string(next) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(path("seq").c_str(), &st), 0);
        // The 07777 mask drops the file type and keeps the special bits, so the mode must be
        // exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(path("seq.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
}

TEST_F(Seq, FailuresHandOutNothing) {
    // The lock file is opened before anything else, so the error names seq.lock and not seq.
    const auto missing = nextSeq(Dir(path("nope")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + path("nope") + "/seq.lock: No such file or directory");
    EXPECT_FALSE(fs::exists(path("nope")));

    // "seq" cannot be replaced: the number is not handed out, and the next call computes it again.
    fs::create_directory(path("seq"));
    // A directory cannot be read as a file, which counts as 0, nor can a file be written in its
    // place.
    EXPECT_EQ(readSeq(dir()), 0);
    EXPECT_FALSE(nextSeq(dir()));
    fs::remove_all(path("seq"));
    put("seq", "5\n");
    EXPECT_EQ(*nextSeq(dir()), 6);
}

// Every call takes its own lock handle, so threads of one process and separate processes
// both get distinct, consecutive numbers.
TEST_F(Seq, ConcurrentTakersGetDistinctConsecutiveNumbers) {
    constexpr int kProcs = 4, kEach = 250;
    std::array<int, kProcs> readEnds{};
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            for (int i = 0; i < kEach; ++i) {
                const auto n = nextSeq(dir());
                // -1 stands for a failed call; it sorts to the front and breaks the comparison
                // with 1, 2, 3 below.
                const std::int64_t v = n ? *n : -1;
                if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent's write end is closed before the next fork, so no later child inherits it and
        // the read loop sees end of file once this child exits.
        readEnds[p] = fds[0];
        kids.push_back(pid);
    }
    std::vector<std::int64_t> got;
    for (int fd : readEnds) {
        std::int64_t v;
        while (::read(fd, &v, sizeof v) == sizeof v) got.push_back(v);
        ::close(fd);
    }
    // Waiting comes after the pipes are drained, so no child can be stuck on a full pipe.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), std::size_t{kProcs * kEach});
    // A duplicate or a gap would shift the sorted list away from 1 .. 1000.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(slurp("seq"), "1000\n");

    std::vector<std::int64_t> threaded(4 * 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread fills its own 25 slots, thread 2 those from 50 to 74, so the vector
            // needs no lock.
            for (int i = 0; i < 25; ++i) threaded[t * 25 + i] = nextSeq(dir()).value_or(-1);
        });
    for (auto& t : threads) t.join();
    std::sort(threaded.begin(), threaded.end());
    for (std::size_t i = 0; i < threaded.size(); ++i) ASSERT_EQ(threaded[i], static_cast<std::int64_t>(1001 + i));
}

}  // namespace
}  // namespace tarn::statedir
