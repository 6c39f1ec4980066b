/*
 * Reads, replaces and removes files by path, returning failures as Error values that carry the
 * path. Replacement runs through atomicWrite: a temporary is opened, filled by writeAll, synced,
 * closed, given its mode and renamed over the target, after which syncDirectory flushes the
 * folder. That order matters, since a rename ahead of the sync could leave the target's name on
 * bytes that never reached storage. The readers share one loop, readInto, and differ only in the
 * buffer they fill and the limit they pass. Nothing is kept in memory between calls.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/hex.hpp"
#include "base/unique_fd.hpp"

namespace tarn::files {

namespace {

// The system calls read a path up to its first NUL: a path holding one would name another file.
Status checkPath(std::string_view op, const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(Error::sys(op, path, EINVAL));
    return {};
}

// Buffer needs a default constructor, size() and append() of a string_view. Bytes pass through a
// stack chunk, which is wiped on the ways out that follow a read because it may hold part of a
// key.
template <class Buffer>
Result<Buffer> readInto(const std::string& path, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    if (Status ok = checkPath("open", path); !ok) return fail(ok.error());
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return fail(Error::sys("open", path, errno));
    Buffer out;
    char chunk[4096];
    // With limit 4096 the first read asks for 4096 bytes, the second for 1, and a size of 4097
    // ends the loop. Adding 1 to left cannot overflow, as it happens only when left is below the
    // chunk size.
    while (out.size() <= limit) {
        const std::size_t left = limit - out.size();  // one byte more than the limit tells a longer file
        const std::size_t want = left < sizeof chunk ? left + 1 : sizeof chunk;
        const ssize_t n = ::read(fd.get(), chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since the wipe is one more call that could change errno.
            const int e = errno;
            wipeBytes(chunk, sizeof chunk);
            return fail(Error::sys("read", path, e));
        }
        if (n == 0) break;
        out.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    wipeBytes(chunk, sizeof chunk);
    return out;
}

}  // namespace

namespace {

// Why a file someone else may have put there must not be written through.
std::optional<std::string> foreignFile(const struct stat& st) {
    // A second link is another name for the same inode, so writing here would change that file
    // too. When both reasons hold, this one is reported.
    if (st.st_nlink > 1) return "it has more than one link";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    return std::nullopt;
}

// A name beside path that nobody can have planted: 16 random hex digits.
Result<std::string> freshTemporary(const std::string& path) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return fail("random: no random bytes for a temporary of " + path);
    std::string name = path + ".tmp.";
    // Two digits for each byte, so 8 bytes make a suffix of fixed length 16.
    for (unsigned char b : random) hex::appendFixed(name, b, 2);
    return name;
}

}  // namespace

// The folder kind decides how the temporary is opened, whether the target is inspected and what a
// failed rename leaves behind; the steps between are common to both.
Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode, Folder folder) {
    std::string tmp = path + ".tmp";
    Result<UniqueFd> opened;
    if (folder == Folder::Shared) {
        // Needed before lstat uses the folder's name. The private branch gets the same check
        // inside openRegular.
        if (Status ok = checkPath("open", path); !ok) return ok;
        // The folder itself, as named: never a link planted in its place, never someone else's.
        const std::string folderPath = parentDir(path);
        struct stat dir {};
        if (::lstat(folderPath.c_str(), &dir) != 0) return fail(Error::sys("open", folderPath, errno));
        if (S_ISLNK(dir.st_mode)) return fail("refusing " + path + ": its folder is a symbolic link");
        // Root's folders are accepted as well, which is what lets an ordinary account write in
        // /tmp.
        if (dir.st_uid != ::geteuid() && dir.st_uid != 0) return fail("refusing " + path + ": its folder belongs to another user");
        auto fresh = freshTemporary(path);
        if (!fresh) return fail(fresh.error());
        tmp = std::move(*fresh);
        // O_EXCL fails if anything has this name, a dangling link included. Nothing was created in
        // that case, so there is nothing to unlink.
        UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (!fd) return fail(Error::sys("open", tmp, errno));
        opened = std::move(fd);
    } else {
        opened = openRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    }
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
    // The Error is built by the caller before unlink runs, so the removal cannot disturb the errno
    // it reports.
    const auto drop = [&](Error e) {
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };

    // Sync and close run even after a failed write, and the loop below reports the first failure
    // in the order write, sync, close.
    Status wrote = writeAll(fd.get(), bytes, tmp);
    Status synced;
    if (::fsync(fd.get()) != 0) synced = fail(Error::sys("sync", tmp, errno));
    Status closed;
    if (fd.reset() != 0) closed = fail(Error::sys("close", tmp, errno));
    for (Status* s : {&wrote, &synced, &closed})
        if (!*s) return drop(s->error());
    // open() reduces the mode by the umask, and a leftover temporary keeps its old one. Under
    // umask 0077 a new file asked for as 0644 starts as 0600, and this makes it 0644.
    if (::chmod(tmp.c_str(), mode) != 0) return drop(Error::sys("chmod", tmp, errno));
    if (folder == Folder::Shared) {
        struct stat st {};
        // lstat judges the name itself, not what a link there points to. A target that does not
        // exist yet makes lstat fail, and the write goes on.
        if (::lstat(path.c_str(), &st) == 0) {
            if (auto why = foreignFile(st)) return drop(Error::msg("refusing " + path + ": " + *why));
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const Error e = Error::sys("rename", tmp + " " + path, errno);
        // A fresh name is never written again: it goes. The state directory's ".tmp" is the
        // next write's, as before.
        if (folder == Folder::Shared) return drop(e);
        return fail(e);
    }
    // The rename has already happened: an error from here means the new content is in place but
    // its directory entry may not be on storage.
    return syncDirectory(parentDir(path));
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::sys("write", path, errno));
        }
        // A short write only moves the start: if 4 of 10 bytes were taken, the next call gets the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<UniqueFd> openRegular(const std::string& path, int flags, mode_t mode) {
    if (Status ok = checkPath("open", path); !ok) return fail(ok.error());
    // Truncation waits until the file is known to be one this account may rewrite.
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NOFOLLOW rejects a link as the last part of the path, and O_NONBLOCK makes a write-only
    // open of a FIFO without a reader fail at once instead of waiting.
    UniqueFd fd{::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
    struct stat st {};
    if (!fd) {
        const int e = errno;
        // A link, a FIFO without a reader, a socket and a directory fail in open() with different
        // errnos; looking at the name gives them one message.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
        return fail(Error::sys("open", path, e));
    }
    // From here the open descriptor is examined, not the name, so the answers hold for the very
    // file that will be written even if the name is changed meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
    if (auto why = foreignFile(st)) return fail("open " + path + ": " + *why);
    if (truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return fail(Error::sys("truncate", path, errno));
    // Read, changed and set again, so that other status flags such as O_APPEND stay.
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0)
        return fail(Error::sys("fcntl", path, errno));
    return fd;
}

Result<std::string> readFile(const std::string& path) { return readInto<std::string>(path); }

Result<Secret> readSecretFile(const std::string& path) { return readInto<Secret>(path); }

Result<Secret> readSecretPrefix(const std::string& path, std::size_t limit) { return readInto<Secret>(path, limit); }

std::string join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string{name};
    // Stops at one character so that "/" survives: "/x//" becomes "/x" and gets a slash, while "/"
    // gets none.
    std::size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    std::string out{dir.substr(0, end)};
    if (out != "/") out += '/';
    out += name;
    return out;
}

// "/x/seq" gives "/x", "/seq" gives "/" and "seq" gives ".".
std::string parentDir(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string{path.substr(0, slash)};
}

// Works from the deepest directory upwards by recursion, ending at the first ancestor that exists.
// stat follows links, so a link to a directory counts as one.
Status mkdirAll(const std::string& path, mode_t mode) {
    if (Status ok = checkPath("mkdir", path); !ok) return ok;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir", path, ENOTDIR));
    }
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // Searching from before the trailing slashes finds the real parent: "/a/b/" has end 4, the
    // slash at 2, and so the parent "/a".
    const std::size_t slash = path.find_last_of('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (Status parent = mkdirAll(path.substr(0, slash), mode); !parent) return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int e = errno;
        // Someone else may have made the directory since the stat above, which is as good as
        // making it here.
        if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir", path, e));
    }
    return {};
}

// A dangling link counts as missing, since stat follows it.
bool exists(const std::string& path) {
    struct stat st {};
    return checkPath("stat", path) && ::stat(path.c_str(), &st) == 0;
}

// Makes a rename in dir survive a power cut: without this the new directory entry may still
// be in the cache when the flash loses power, and the old file (an older seq) comes back.
Status syncDirectory(const std::string& dir) {
    if (Status ok = checkPath("open", dir); !ok) return ok;
    UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) return fail(Error::sys("open", dir, errno));
    // Some file systems cannot sync a directory (EINVAL); there is nothing more to do there.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(Error::sys("sync", dir, errno));
    return {};
}

Status removeTree(const std::string& path) {
    if (Status ok = checkPath("remove", path); !ok) return ok;
    struct stat st {};
    // lstat keeps a link to a directory out of the branch below, so the link is unlinked and its
    // target left alone.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::sys("remove", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // The names are gathered and the directory closed before recursing, so a deep tree does
        // not hold a descriptor for each level and no listing is read while its entries vanish.
        std::vector<std::string> names;
        {
            struct CloseDir {
                void operator()(DIR* d) const { ::closedir(d); }
            };
            std::unique_ptr<DIR, CloseDir> d(::opendir(path.c_str()));
            if (!d) return fail(Error::sys("remove", path, errno));
            while (const dirent* e = ::readdir(d.get())) {
                const std::string_view name = e->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
            }
        }
        for (const std::string& name : names)
            if (Status s = removeTree(join(path, name)); !s) return s;
        // ENOENT means that it has gone since the lstat, which is the result wanted.
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
    return {};
}

}  // namespace tarn::files
