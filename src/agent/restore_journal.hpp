#pragma once
// A restore's changes to the state directory, made one transaction. Everything is first staged
// in DIR/.restore, each file through the atomic write: a copy of the identity it replaces and
// the new files. Writing DIR/.restore/journal (atomically, flushed) is the commit point. Then
// the copy is moved to DIR/replaced-…, the files are written into place, the counter raised,
// the replaced identity's status files removed, and .restore removed, its journal first.
//
// Whoever takes the key directory's lock next and finds .restore (a restore cut off) completes
// it when the journal is there (every step may run again) and drops it when not. So the
// directory with its .restore always stands for exactly one outcome: the identity before the
// restore or the one after it, whole, with a counter never below the one it had.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace tarn::agent {

inline constexpr std::string_view kStaging = ".restore";

struct StagedFile {
    std::string name;  // a file of the state directory
    mode_t mode = 0600;
    Secret bytes;
};

struct RestorePlan {
    std::string keep;                    // "replaced-…" for a copy of the present files, "" for none
    std::vector<std::string> keepNames;  // the files of the directory copied there (missing ones skipped)
    std::vector<StagedFile> files;       // written into the directory in this order
    std::int64_t seq = 0;                // "seq" becomes the larger of this and what it holds
    std::vector<std::string> removals;   // names in the directory, or absolute paths
};

// Stages, commits and completes the plan; the caller holds the key directory's lock
// exclusively. A failure before the commit removes what was staged and leaves `committed`
// false: the directory is as it was. After the commit it leaves the journal for the next
// holder of the lock to complete.
Status applyRestore(const std::string& dir, const RestorePlan& plan, bool& committed);

// Whether DIR/.restore exists.
bool restorePending(const std::string& dir);

// Completes (a journal is there) or drops (no journal) what a cut-off restore left in
// DIR/.restore; nothing when there is none. The caller holds the key directory's lock
// exclusively. The staging of the add-on's former shell restore (the files and a "ready" mark)
// is completed the same way. Errors: "complete the restore cut off in DIR: <reason>" (a staged
// file missing or a journal that cannot be read among them), "drop the restore cut off in
// DIR: <reason>".
Status recoverRestore(const std::string& dir);

// What belongs to the identity a restore replaces besides its key: state.json, status.json,
// status.env, attempt.json, and the public copies of status.json (cfg.publicStatus) and of
// attempt.json (that path without a final ".json", then ".attempt.json"), made absolute.
std::vector<std::string> statusFilesOf(const Config& cfg);

}  // namespace tarn::agent
