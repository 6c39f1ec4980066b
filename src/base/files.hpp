#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace tarn::files {

// The folder a file is replaced in: one that only this account writes (the state directory), or
// one where other accounts may write or plant files (/tmp, /tmp/upload, the web server's folder
// in RAM; on a router /etc shares their file system, so a planted hard link can point anywhere).
enum class Folder { Private, Shared };

// Replaces the file at path with bytes, leaving it with exactly the permission bits `mode`:
// writes a temporary beside it, flushes, closes, sets the mode, renames, then flushes the
// directory so the new entry survives a power cut. A reader of path sees the old or the new
// content, never a mix; the temporary is removed when writing it fails (and, in a shared
// folder, on every way out).
// Private: the temporary is path + ".tmp", never opened through a symbolic link, a hard link
// to another file or a file of another owner, nor blocking on a FIFO: anything at that name but
// a regular file fails with "open PATH.tmp: not a regular file" (openRegular's other errors).
// Shared: the temporary is a fresh name (path + ".tmp." + 16 hex digits) created with O_EXCL,
// so nothing planted there is ever adopted, and a target that is a hard link to another file or
// belongs to another account is left alone: "refusing PATH: it has more than one link",
// "refusing PATH: it belongs to another user"; so is a folder that is a symbolic link or belongs
// to another account than this one or root ("refusing PATH: its folder is a symbolic link",
// "... its folder belongs to another user").
// A path holding a NUL byte fails with EINVAL (here and in every function below), as it would
// name another file to the system.
Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode, Folder folder = Folder::Private);

// Opens path with `flags` (O_WRONLY, O_CREAT, O_TRUNC, O_APPEND as the caller needs; created
// with `mode` less the umask) for writing where other accounts may plant files: never through a
// symbolic link and without blocking, so a FIFO at the name cannot hold the caller in open();
// O_NONBLOCK is cleared once the file is open. An existing file is truncated (O_TRUNC) only
// after it was found to be a regular file with one link and this account's own. Anything but a
// regular file fails with "open PATH: not a regular file", a hard link to another file with
// "open PATH: it has more than one link", another account's file with "open PATH: it belongs to
// another user"; other failures carry the system's text ("open PATH: ...").
Result<UniqueFd> openRegular(const std::string& path, int flags, mode_t mode);

// Writes all of bytes to fd, retrying short writes; "write PATH: ..." on failure.
Status writeAll(int fd, std::string_view bytes, const std::string& path);

// Reads a whole file. Errors read like "open /x/key.pass: No such file or directory".
Result<std::string> readFile(const std::string& path);
// The same into wiping storage, for key files and passphrases.
Result<Secret> readSecretFile(const std::string& path);
// At most the first limit + 1 bytes of a file (so that a caller tells a file of more than
// `limit` bytes apart), into wiping storage. The same errors.
Result<Secret> readSecretPrefix(const std::string& path, std::size_t limit);

// dir joined with name by one slash (an empty dir gives name alone).
std::string join(std::string_view dir, std::string_view name);
// The directory part of a path ("." when it has none).
std::string parentDir(std::string_view path);

// Creates path and any missing parents with `mode` (reduced by the umask); an existing
// directory is not an error.
Status mkdirAll(const std::string& path, mode_t mode);

// True when stat(path) succeeds.
bool exists(const std::string& path);

// Flushes a directory, so that the renames and removals in it survive a power cut. File
// systems that cannot flush a directory (EINVAL) count as done. Errors: "open DIR: <reason>",
// "sync DIR: <reason>".
Status syncDirectory(const std::string& dir);

// Removes path: a file or link itself, a directory with everything in it (links inside are
// removed, never followed). A missing path is not an error. Errors: "remove PATH: <reason>"
// for the first entry that could not be removed.
Status removeTree(const std::string& path);

}  // namespace tarn::files
