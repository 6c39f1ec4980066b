#pragma once
// backup: the identity of the state directory written as a backup archive (backup_archive.hpp).
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

struct BackupTaken {
    std::string address;
    std::int64_t seq = 0;
    std::int64_t takenMs = 0;
};

// backup: under the key directory's lock (shared) the key is unlocked (its errors, for example
// "keystore not found"; no archive then), and the archive of key.json, key.pass, address.txt
// from the unlocked key, the counter as readSeq gives it and config.json when there is one
// (its reader's error, "config.json: ...", when it would not read back) is written to file
// through the atomic write, mode 0600. A file that would replace one of the state directory's
// own files is refused ("FILE is a file of the state directory").
Result<BackupTaken> Backup(const statedir::Dir& dir, const std::string& file);

// ADDRESS=, SEQ= and TAKEN_MS= lines, as backup prints them.
std::string encodeTaken(const BackupTaken& taken);

}  // namespace tarn::agent
