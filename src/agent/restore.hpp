#pragma once
// restore: an identity back from a backup archive (backup_archive.hpp) into the state directory.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/backup_archive.hpp"
#include "keystore/keydir.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// How a restore ended; Ready only for a check (a restore with the same arguments would restore).
enum class RestoreResult { Restored, Ready, Confirm, Refused, Failed };

// "restored", "ready", "confirm", "refused", "failed".
std::string_view resultWord(RestoreResult result);

// What restore prints, as KEY=value lines (encodeRestoreReport).
struct RestoreReport {
    RestoreResult result = RestoreResult::Failed;
    std::string reason;                   // refused: a BackupReason code; confirm: another-identity; failed: local
    std::string address;                  // the archive's identity, when it was read that far
    std::optional<std::int64_t> takenMs;  // when the backup was taken, when read that far
    std::optional<std::int64_t> seq;      // restored: the counter now; confirm: the archive's
    std::string present;                  // confirm, and restored over another identity: its address or "unknown"
    std::string replaced;                 // restored over another identity: where its copy is kept
    std::optional<std::string> label;     // restored: the label of the restored configuration
    std::string error;                    // every result but restored: one line saying why
};

// The key of an archive's contents: BadKey when key.json does not unlock with key.pass or is
// not address.txt's key (compared without regard to letter case).
std::expected<keystore::LoadedKey, BackupRefusal> unlockBackup(const BackupFiles& files);

// Reads the archive (at most its packed limit; one that cannot be read at all fails as local)
// and checks all of it, the key unlocked, before anything is written. Then, in dir (created
// 0700 when missing) under the key directory's lock held exclusively: the present identity is
// the one key.json unlocks to with key.pass ("unknown" when it does not unlock). Another or an
// unknown identity is replaced only with `replace` (else "confirm"), and only after its files
// (statedir::kKeptFiles) were copied into dir/replaced-YYYYmmdd-HHMMSS-PID (0700). The restore
// writes key.json and key.pass as archived, address.txt from the key, config.json as the
// present configuration (or the defaults) with the label and ledger URL of the archive's, and
// the counter as the larger of the archive's and the present one; on a change of identity the
// old one's status files go (statedir::statusFilesOf). All of it as one transaction
// (statedir/journal.hpp). A failure before the commit ends "failed" with "...; the state
// directory was not changed", one after it with "...; the next command that opens the state
// directory completes the restore".
// With `check`, everything up to the writing is done (the archive read and checked, its key
// unlocked, the present identity found, under the key lock held shared; no directory or lock file
// made) and nothing is written: Ready with what a restore would set, or the confirm, refused or
// failed report a restore would give.
RestoreReport Restore(const statedir::Dir& dir, const std::string& file, bool replace, bool check = false);

// RESULT=, REASON=, ADDRESS=, TAKEN_MS=, SEQ=, PRESENT=, REPLACED=, LABEL= lines in this order,
// each only when it has a value.
std::string encodeRestoreReport(const RestoreReport& report);

}  // namespace tarn::agent
