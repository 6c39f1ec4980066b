/*
 * Takes the daemon and counter locks with flock, and finds out who holds the daemon lock by
 * reading the kernel's lock table. A lock lasts as long as the descriptor inside the returned
 * object, so ownership moves from the opened file into that object. Both holder lookups go through
 * flockHolder, which works on plain text and can be tested without real locks. They match a file
 * by device and inode, because the table has no paths.
 */
#include "statedir/locks.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "base/files.hpp"

#ifdef TARN_TEST_HOOKS
#include <cstdlib>
#endif

namespace tarn::statedir {

namespace {

std::string procLocksPath() {
#ifdef TARN_TEST_HOOKS
    // Test builds only: TARN_TEST_PROC_LOCKS names another table, so that a test can take it away.
    if (const char* path = std::getenv("TARN_TEST_PROC_LOCKS"); path && *path) return path;
#endif
    return "/proc/locks";
}

// For the system's errors: no holder is given, since only a busy lock has one to name.
LockError failed(Error e) { return LockError{LockError::Kind::Failed, std::move(e), std::nullopt}; }

template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
    // The whole text must be a number: "12x", an empty word or a value too large for T is refused.
    // A signed T still accepts "-1", so callers check the range themselves.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// The words of one line, split at runs of spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = line.find(' ');
        out.push_back(line.substr(0, end));
        // The last word has no space after it, so the rest of the line is consumed; npos itself
        // must not reach remove_prefix.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return out;
}

// The holder of the flock on the file open as fd; nullopt when it cannot be told.
std::optional<pid_t> holderOf(int fd) {
    // Any failure here becomes nullopt, because the caller already has its answer, busy, and the
    // holder is only an extra.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    auto table = files::readFile(procLocksPath());
    if (!table) return std::nullopt;
    return flockHolder(*table, st.st_dev, st.st_ino);
}

}  // namespace

std::optional<pid_t> flockHolder(std::string_view procLocks, dev_t device, ino_t inode) {
    while (!procLocks.empty()) {
        const std::size_t nl = procLocks.find('\n');
        const std::string_view line = procLocks.substr(0, nl);
        procLocks.remove_prefix(nl == std::string_view::npos ? procLocks.size() : nl + 1);
        // "1: FLOCK  ADVISORY  WRITE 7165 fe:00:5416017 0 EOF"
        const auto w = words(line);
        // On a waiter's line the second word is "->", which fails the FLOCK test. READ marks a
        // shared lock and is passed over as well.
        if (w.size() < 6 || !w[0].ends_with(':') || w[1] != "FLOCK" || w[3] != "WRITE") continue;
        pid_t pid = 0;
        if (!parseNumber(w[4], pid) || pid <= 0) continue;
        const std::string_view file = w[5];
        // In "fe:00:5390827" the colons are at 2 and 5, giving major 0xfe, minor 0 and inode
        // 5390827. If the first colon is missing, the second search starts at npos and finds
        // nothing either.
        const std::size_t c1 = file.find(':'), c2 = file.find(':', c1 == std::string_view::npos ? c1 : c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
        unsigned int fileMajor = 0, fileMinor = 0;
        unsigned long long ino = 0;
        if (!parseNumber(file.substr(0, c1), fileMajor, 16) || !parseNumber(file.substr(c1 + 1, c2 - c1 - 1), fileMinor, 16) ||
            !parseNumber(file.substr(c2 + 1), ino))
            continue;
        // major() and minor() are macros in musl: never qualify them
        if (fileMajor == major(device) && fileMinor == minor(device) && ino == static_cast<unsigned long long>(inode))
            return pid;
    }
    return std::nullopt;
}

Locked<DaemonLock> lockDaemon(const Dir& dir) {
    const std::string path = dir.pathOf(File::DaemonLock);
    auto opened = files::openLockFile(path);
    if (!opened) return std::unexpected(failed(opened.error()));
    UniqueFd fd = std::move(*opened);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int e = errno;
        if (e != EWOULDBLOCK) return std::unexpected(failed(Error::sys("flock", path, e)));
        Error busy = Error::msg(std::string(kAlreadyRunning));
        // The text is replaced by a fixed one, so the number is kept for callers that test for
        // EWOULDBLOCK.
        busy.errnum = e;
        // This descriptor did not get the lock, but it is open on the same file, so fstat on it
        // yields the device and inode to look up.
        return std::unexpected(LockError{LockError::Kind::Busy, std::move(busy), holderOf(fd.get())});
    }
    return DaemonLock(std::move(fd));
}

Result<std::optional<pid_t>> daemonLockHolder(const Dir& dir) {
    const std::string path = dir.pathOf(File::DaemonLock);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // No lock file, or no directory to hold it, means nobody holds the lock: a successful
        // answer without a process.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<pid_t>{};
        return fail(Error::sys("stat", path, errno));
    }
    // Unlike in holderOf, an unreadable table is an error here: the holder is the whole question,
    // and nullopt would wrongly say that nobody has the lock.
    auto table = files::readFile(procLocksPath());
    if (!table) return fail(table.error());
    return flockHolder(*table, st.st_dev, st.st_ino);
}

Locked<SeqLock> lockSeq(const Dir& dir) {
    // Waits until the lock is free, so the only errors left are real failures and busy is not
    // among them.
    auto fd = files::lockFile(dir.pathOf(File::SeqLock), LockMode::Exclusive);
    if (!fd) return std::unexpected(failed(fd.error()));
    return SeqLock(std::move(*fd));
}

}  // namespace tarn::statedir
