/*
 * Turns the names of the state directory's files into paths and runs the file operations on them,
 * with a mode chosen per file on writing. A Dir holds only a path and an optional status reader,
 * so constructing one touches no disk and a missing directory shows up at the first operation. The
 * two free functions work on arbitrary paths: resolved supports the ownership test, and
 * writePublicCopy uses the public modes.
 */
#include "statedir/dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/files.hpp"

namespace tarn::statedir {

Dir::Dir(std::string path, PublicStatusReader publicStatus)
    : path_(std::move(path)), publicStatus_(publicStatus) {}

std::string Dir::pathOf(File f) const { return files::join(path_, nameOf(f)); }

// Plain concatenation keeps path_ as it was given: "a/" leads to a double slash.
std::string Dir::literalPathOf(File f) const { return path_ + "/" + std::string(nameOf(f)); }

std::string Dir::pathOfReplaced(std::string_view name) const { return files::join(path_, name); }

std::string Dir::configuredPublicStatus() const { return publicStatus_ ? publicStatus_(*this) : std::string(); }

Status Dir::create() const { return files::mkdirAll(path_, kDirMode); }

Status Dir::makePrivate() const {
    if (::chmod(path_.c_str(), kDirMode) != 0) return fail(Error::sys("chmod", path_, errno));
    return {};
}

Status Dir::write(File f, std::string_view bytes) const { return files::atomicWrite(pathOf(f), bytes, modeOf(f)); }

Result<std::string> Dir::read(File f) const { return files::readFile(pathOf(f)); }

Result<Secret> Dir::readSecret(File f) const { return files::readSecretFile(pathOf(f)); }

Result<std::string> Dir::readLiteral(File f) const { return files::readFile(literalPathOf(f)); }

bool Dir::has(File f) const { return files::exists(pathOf(f)); }

bool Dir::hasReplaced(std::string_view name) const { return files::exists(pathOfReplaced(name)); }

Status Dir::remove(File f) const {
    const std::string path = pathOf(f);
    // A file that is already gone counts as removed, so repeating the call succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
    return {};
}

bool Dir::owns(const std::string& file) const {
    const std::string name = file.substr(file.find_last_of('/') + 1);
    if (!isOwnName(name)) return false;
    // Only the parent is resolved, so the file itself need not exist, and a path through a symlink
    // or ".." still matches. If either directory cannot be resolved the answer is false.
    auto where = resolved(files::parentDir(file));
    auto here = resolved(path_);
    return where && here && *where == *here;
}

Result<std::string> resolved(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fail(Error::sys("realpath", path, errno));
    return std::string(real.get());
}

Status writePublicCopy(const std::string& path, std::string_view bytes) {
    if (Status s = files::mkdirAll(files::parentDir(path), kPublicDirMode); !s) return s;
    return files::atomicWrite(path, bytes, kPublicMode, files::Folder::Shared);
}

}  // namespace tarn::statedir
