#pragma once
// A restore's changes to the state directory, made one transaction. Everything is first staged
// in DIR/.restore, each file through the atomic write: a copy of the identity it replaces, the
// new files and the counter. Writing DIR/.restore/journal (atomically, flushed) is the commit
// point. Then the copy is moved to DIR/replaced-…, the files are put into place (each a second
// name of its staged file, renamed over the old one: the commit has already secured all the room
// the restore needs, so a full flash cannot stop it half way), the counter put in when it is
// still the higher one, the replaced identity's status files removed, and .restore removed, its
// journal first. Should completing fail for want of room before any of the identity changed (the
// first file's new name refused), the restore is rolled back instead.
//
// Whoever takes the key directory's lock next (key_lock.hpp) and finds .restore (a restore cut
// off) completes it when the journal is there (every step may run again) and drops it when not.
// So the directory with its .restore always stands for exactly one outcome: the identity before
// the restore or the one after it, whole, with a counter never below the one it had.
//
// The journal, one line each: "tarn_ledger restore journal 1", "keep NAME" (when a copy is
// kept), "file NAME MODE" per file (MODE four octal digits), "seq N", "remove NAME-OR-PATH" per
// removal, "end".
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "statedir/dir.hpp"
#include "statedir/locks.hpp"

namespace tarn::statedir {

struct StagedFile {
    File file;  // written into the directory with its own mode
    Secret bytes;
};

struct RestorePlan {
    std::string keep;                   // replacedName() for a copy of the present kKeptFiles, "" for none
    std::vector<StagedFile> files;      // written into the directory in this order
    std::int64_t seq = 0;               // the counter becomes the larger of this and what it holds
    std::vector<std::string> removals;  // names in the directory, or absolute paths (statusFilesOf)
};

// Stages, commits and completes the plan under the key lock held exclusively. A failure before
// the commit, or one for want of room after it before anything of the identity changed (then
// rolled back), removes what was staged and leaves `committed` false: the directory is as it was.
// Any other later failure leaves the journal for the next holder of the lock to complete. Errors:
// the file operations' own, "restore: cannot remove PATH" and "restore: NAME is not a directory
// name" for a plan no journal line could hold, "restore: the key lock is not held exclusively".
Status applyRestore(const KeyLock& held, const RestorePlan& plan, bool& committed);

// Whether DIR/.restore exists.
bool restorePending(const Dir& dir);

// Completes (a journal is there) or drops (no journal) what a cut-off restore left in
// DIR/.restore; nothing when there is none. The caller holds the key lock exclusively (lockKeys
// calls it). The staging of the add-on's former shell restore (the files and a "ready" mark) is
// completed the same way; its status files are those of config.json's public status copy
// (Dir::configuredPublicStatus). A completion that fails for want of room before anything of the
// identity changed drops the restore instead (see applyRestore). Errors: "complete the restore cut off in DIR:
// <reason>" (a journal that cannot be read among them), "drop the restore cut off in DIR:
// <reason>".
Status recoverRestore(const Dir& dir);

}  // namespace tarn::statedir
