/*
 * Exercises the three locks and the lookup of a holder, first on a made-up lock table and then on
 * real files with the kernel's own. A forked child stands in for another process, so the tests can
 * tell its process id from their own. The remaining tests use a missing directory to separate a
 * lock that failed from one that is busy, and to show when lockKeys goes on without a lock.
 */
#include "statedir/locks.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "statedir/key_lock.hpp"
#include "support/scratch_dir.hpp"

namespace tarn::statedir {
namespace {

TEST(FlockHolder, TheWriterOfThatFileNotAWaiterNorAReader) {
    const dev_t dev = makedev(0xfe, 0x00);
    // Most lines are decoys: shared locks, other lock types, waiters, and two files with inode 42
    // on different devices. Only lines that begin "N: FLOCK" and say WRITE may yield a holder.
    const std::string table =
        "1: FLOCK  ADVISORY  READ 7165 fe:00:5415919 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 700 fe:00:77 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 7151 fe:00:5390827 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 7153 fe:00:5390827 0 EOF\n"
        "4: OFDLCK ADVISORY  READ -1 fe:00:5390704 201 201\n"
        "5: FLOCK  ADVISORY  WRITE 9 1f:03:42 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 8 103:1a:42 0 EOF\n"
        "7: -> FLOCK  ADVISORY  WRITE 10 fe:00:12 0 EOF\n"
        "8: FLOCK  ADVISORY  WRITE 11 fe:00:13";  // no line feed at the end
    struct Case { dev_t dev; ino_t ino; std::optional<pid_t> holder; };
    // Device numbers are hexadecimal in the table and inodes decimal: "103:1a:42" is major 259,
    // minor 26, inode 42. Reading the device as decimal would miss these rows.
    for (auto [d, ino, holder] : std::initializer_list<Case>{
             {dev, 5390827, 7151},             // the holder, not the process waiting behind it
             {dev, 5415919, std::nullopt},     // shared: no daemon holds it that way
             {dev, 77, std::nullopt},          // a POSIX lock is not the daemon's flock
             {dev, 5390704, std::nullopt},
             {makedev(0x1f, 3), 42, 9},      // a flash partition (mtdblock)
             {makedev(0x103, 0x1a), 42, 8},  // numbers beyond two hex digits
             {dev, 42, std::nullopt},          // the same inode on another device
             {dev, 12, std::nullopt},          // only a waiter
             {dev, 13, 11},
             {dev, 1, std::nullopt}}) {
        SCOPED_TRACE(ino);
        EXPECT_EQ(flockHolder(table, d, ino), holder);
    }
    EXPECT_EQ(flockHolder("", dev, 13), std::nullopt);
    // A line with too few words is skipped and the search goes on; the second line names the right
    // file but its process id is not a number, so it gives no holder.
    EXPECT_EQ(flockHolder("garbage\n1: FLOCK ADVISORY WRITE x fe:00:13 0 EOF\n", dev, 13), std::nullopt);
}

// A child process that holds daemon.lock until it is killed.
pid_t holdInChild(const std::string& path) {
    // The pipe tells the parent when the child is ready: the byte is written only after flock
    // succeeded, so the parent does not look at the lock too early.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened after the fork, so the lock belongs to the child's own open file and the parent
        // shares no part of it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        // pause returns after a handled signal, hence the loop; the lock stays until the process
        // ends.
        for (;;) ::pause();
    }
    char c;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return ok ? pid : -1;
}

// The kernel drops the flock when the killed process's descriptors are closed. Waiting for the
// child makes sure this has happened before the test looks again, and leaves no zombie.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(DaemonLock, BusyNamesTheHolder) {
    test::ScratchDir tmp;
    const Dir dir(tmp.path());
    // Must come before the first lockDaemon, which creates the file.
    EXPECT_EQ(daemonLockHolder(dir).value(), std::nullopt);  // no daemon.lock at all
    EXPECT_FALSE(dir.has(File::DaemonLock));                // and none made by asking

    auto first = lockDaemon(dir);
    ASSERT_TRUE(first) << first.error().error.text;
    EXPECT_EQ(test::fileMode(dir.pathOf(File::DaemonLock)), 0600u);
    EXPECT_EQ(daemonLockHolder(dir).value(), ::getpid());
    // flock belongs to the open file and not to the process, so a second open conflicts even
    // within one process, and the holder reported is this process itself.
    auto second = lockDaemon(dir);  // another descriptor: flock keeps them apart
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy());
    EXPECT_EQ(second.error().error.text, "already running");
    EXPECT_TRUE(second.error().error.is(EWOULDBLOCK));
    EXPECT_EQ(second.error().holder, ::getpid());
    // Releasing closes the descriptor, which frees the lock although the object is still in scope;
    // the child below could not take it otherwise.
    first->release();
    EXPECT_EQ(daemonLockHolder(dir).value(), std::nullopt);

    const pid_t child = holdInChild(dir.pathOf(File::DaemonLock));
    ASSERT_GT(child, 0);
    EXPECT_EQ(daemonLockHolder(dir).value(), child);
    // Same refusal as before, but now the holder is a different process, so the id must come from
    // the lock table and cannot be the caller's own.
    auto busy = lockDaemon(dir);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().busy());
    EXPECT_EQ(busy.error().holder, child);
    stop(child);
    EXPECT_EQ(daemonLockHolder(dir).value(), std::nullopt);
    // The lock file is still there after its holder died, and that does not matter: the flock
    // counts, not the file.
    EXPECT_TRUE(lockDaemon(dir));
}

// In a missing directory the lock file cannot be opened. That must come out as the open's error
// with no holder, so a caller does not mistake it for a running daemon.
TEST(DaemonLock, FailuresAreNotBusy) {
    test::ScratchDir tmp;
    const Dir missing(tmp / "missing");
    auto r = lockDaemon(missing);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().busy());
    EXPECT_EQ(r.error().error.text, "open " + tmp / "missing/daemon.lock" + ": No such file or directory");
    EXPECT_EQ(r.error().holder, std::nullopt);
    // The same missing directory is no error when only asking for the holder: stat fails with
    // ENOENT, which means nobody has the lock.
    EXPECT_EQ(daemonLockHolder(missing).value(), std::nullopt);

    auto seq = lockSeq(missing);
    ASSERT_FALSE(seq);
    EXPECT_FALSE(seq.error().busy());
    EXPECT_EQ(seq.error().error.text, "open " + tmp / "missing/seq.lock" + ": No such file or directory");
}

TEST(KeyLock, GoesOnWithoutALockFileOnlyWhenAsked) {
    test::ScratchDir tmp;
    const Dir missing(tmp / "missing");
    // Uses the default, GoOn: the call succeeds, but held() is false, so success alone does not
    // prove that a lock was taken.
    auto goOn = lockKeys(missing, LockMode::Shared);
    ASSERT_TRUE(goOn);
    EXPECT_FALSE(goOn->held());
    EXPECT_EQ(goOn->dir().path(), missing.path());
    // The same directory with Fail turns the open's error into the result.
    auto failed = lockKeys(missing, LockMode::Exclusive, WithoutLock::Fail);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().busy());
    EXPECT_EQ(failed.error().error.text, "open " + tmp / "missing/key.lock" + ": No such file or directory");

    const Dir dir(tmp.path());
    auto shared = lockKeys(dir, LockMode::Shared);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->held());
    EXPECT_EQ(shared->mode(), LockMode::Shared);
    // Taken while the first shared lock is still alive: shared holders do not exclude each other.
    // An exclusive request here would wait for them.
    auto alsoShared = lockKeys(dir, LockMode::Shared);
    ASSERT_TRUE(alsoShared);
    EXPECT_TRUE(alsoShared->held());
    EXPECT_EQ(test::fileMode(dir.pathOf(File::KeyLock)), 0600u);

    // A reader makes no lock file where there is none, and takes the one that is there.
    const Dir fresh(tmp / "fresh");
    // The directory has to exist, so that the missing key.lock is the only reason no lock is held.
    ASSERT_TRUE(fresh.create());
    auto reader = lockKeys(fresh, LockMode::Shared, WithoutLock::ReadOnly);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->held());
    EXPECT_FALSE(fresh.has(File::KeyLock));
    // key.lock exists in this directory since the shared locks above, so the same ReadOnly mode
    // now takes a real lock.
    auto reading = lockKeys(dir, LockMode::Shared, WithoutLock::ReadOnly);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->held());
}

}  // namespace
}  // namespace tarn::statedir
