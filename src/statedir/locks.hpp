#pragma once
// The directory's three locks, flock on empty lock files, always taken in this order:
//   daemon.lock  exclusive and without waiting, by the daemon for its life and by once for its
//                cycle: one process at a time runs cycles for the directory;
//   key.lock     shared by whatever reads or writes the directory's files, exclusive by what
//                replaces the identity (init, import, restore); key_lock.hpp takes it;
//   seq.lock     exclusive while a sequence number is taken or the counter raised.
// Each is held while its object lives. A lock that is not had is a LockError: busy (another
// process holds it, for the lock taken without waiting) or failed (the system's error).
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/unique_fd.hpp"
#include "statedir/dir.hpp"

namespace tarn::statedir {

using LockMode = files::LockMode;

inline constexpr std::string_view kAlreadyRunning = "already running";

struct LockError {
    enum class Kind { Busy, Failed };
    Kind kind = Kind::Failed;
    Error error;                  // the text shown: "already running" when busy, else the system's
    std::optional<pid_t> holder;  // busy: the process holding the lock, when the kernel names it

    bool busy() const { return kind == Kind::Busy; }
};

template <class T>
using Locked = std::expected<T, LockError>;

// The daemon lock, held while the object lives.
class DaemonLock {
public:
    DaemonLock() = default;
    explicit DaemonLock(UniqueFd fd) : fd_(std::move(fd)) {}
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// Takes daemon.lock (opened as files::openLockFile does) exclusively without waiting. Busy with
// the text "already running" (errno EWOULDBLOCK kept) and the holder from daemonLockHolder when
// another process holds it; failed with "open DIR/daemon.lock: <reason>" or "flock ...".
Locked<DaemonLock> lockDaemon(const Dir& dir);

// The process that holds the directory's daemon lock, as the kernel's table of locks
// (/proc/locks) names it; nullopt when nobody holds it or daemon.lock is not there. Takes no
// lock and creates nothing. Fails when the table cannot be read ("open /proc/locks: <reason>"),
// or daemon.lock is there but cannot be examined ("stat DIR/daemon.lock: <reason>").
Result<std::optional<pid_t>> daemonLockHolder(const Dir& dir);

// The holder of an exclusive flock on the file (device, inode) in the text of /proc/locks: the
// process id of the first line "N: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> ..."
// (major and minor in hex) for that file; a waiter's line ("N: -> FLOCK ...") is no holder.
std::optional<pid_t> flockHolder(std::string_view procLocks, dev_t device, ino_t inode);

// The counter's lock, held while the object lives.
class SeqLock {
public:
    explicit SeqLock(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

// Takes seq.lock exclusively, waiting for it. Failed with "open DIR/seq.lock: <reason>" or
// "flock DIR/seq.lock: <reason>"; never busy.
Locked<SeqLock> lockSeq(const Dir& dir);

// The key directory's lock, taken by lockKeys (key_lock.hpp) only: holding one is the proof
// that the directory's files are not being replaced (shared) or that nobody else reads or
// writes them (exclusive). Without a lock file that could be opened, the object holds nothing
// (held() false) and the caller meets the directory as it is.
class KeyLock {
public:
    const Dir& dir() const { return dir_; }
    LockMode mode() const { return mode_; }
    bool held() const { return static_cast<bool>(fd_); }
    void release() { fd_.reset(); }

private:
    friend struct KeyLockMaker;  // key_lock.cpp
    KeyLock(Dir dir, UniqueFd fd, LockMode mode) : dir_(std::move(dir)), fd_(std::move(fd)), mode_(mode) {}

    Dir dir_;
    UniqueFd fd_;
    LockMode mode_;
};

}  // namespace tarn::statedir
