#pragma once
// The state directory as an object: its path, the path of each of its files, and reading and
// writing them, each written through the one atomic replace with the file's own mode.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "statedir/layout.hpp"

namespace tarn::statedir {

class Dir {
public:
    // config.json's publicStatus as the agent reads it (its defaults' "" when the file does not
    // read): config.json belongs to the agent, and the state directory needs that one member only
    // to complete the former shell restore's staging, whose journal names no status files.
    using PublicStatusReader = std::string (*)(const Dir&);

    // The directory at path as given (not resolved, not required to exist). Without a reader,
    // the former shell restore's staging is completed as if config.json named no public copy.
    explicit Dir(std::string path, PublicStatusReader publicStatus = nullptr);

    const std::string& path() const { return path_; }
    // path joined with the file's name by one slash ("dir/" gives "dir/key.json", "" gives "key.json").
    std::string pathOf(File f) const;
    // path, "/" and the name, concatenated as given: "dir/" gives "dir//status.json", "" gives
    // "/status.json". Only the status command reads this way, as it always has.
    std::string literalPathOf(File f) const;
    // The copy of a replaced identity (a name from replacedName()) in the directory.
    std::string pathOfReplaced(std::string_view name) const;
    // The reader's answer; "" without one.
    std::string configuredPublicStatus() const;

    // Creates the directory and missing parents, 0700 less the umask; an existing one is kept
    // as it is (mkdirAll's errors).
    Status create() const;
    // Sets the directory's bits to exactly 0700 ("chmod DIR: <reason>").
    Status makePrivate() const;

    // Replaces the file through files::atomicWrite with the file's mode from the table, then
    // flushes the directory; its errors ("open DIR/NAME.tmp: ...").
    Status write(File f, std::string_view bytes) const;
    // The whole file; files::readFile's errors ("open DIR/NAME: No such file or directory").
    Result<std::string> read(File f) const;
    // The same into wiping storage, for the key's files.
    Result<Secret> readSecret(File f) const;
    // The whole file read at literalPathOf (the status command's way); the same errors.
    Result<std::string> readLiteral(File f) const;
    // Whether the file is there (stat succeeds).
    bool has(File f) const;
    // Whether the copy of a replaced identity by that name is there.
    bool hasReplaced(std::string_view name) const;
    // Removes the file; a missing one is no error ("remove DIR/NAME: <reason>").
    Status remove(File f) const;

    // Whether `file` names one of the directory's own entries (isOwnName) inside this very
    // directory, links and relative parts resolved: a file nothing else may replace.
    bool owns(const std::string& file) const;

private:
    std::string path_;
    PublicStatusReader publicStatus_;
};

// The path with every link, "." and ".." resolved; realpath's error otherwise
// ("realpath PATH: <reason>").
Result<std::string> resolved(const std::string& path);

// Replaces a public copy outside the directory (the configured status copy and the copies
// beside it): missing parents made 0755 (less the umask), the file written 0644 through the
// atomic replace for a shared folder (files::Folder::Shared). mkdirAll's and atomicWrite's errors.
Status writePublicCopy(const std::string& path, std::string_view bytes);

}  // namespace tarn::statedir
