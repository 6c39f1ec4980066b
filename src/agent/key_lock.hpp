#pragma once
// The key directory's lock: key.lock in the state directory. restore, init and import hold it
// exclusively; backup, address, dry-run, config, status and every cycle (once, each cycle of
// run, the daemon's beacon address at start) hold it shared, for as long as they read or write
// the directory's files. The order of the locks is daemon.lock, key.lock, seq.lock.
#include <string>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/unique_fd.hpp"

namespace tarn::agent {

// What to do when key.lock cannot be opened at all.
enum class WithoutLock {
    GoOn,  // no lock: the directory is missing or this process cannot write it (and there is no
           // key.lock to open for reading); the command then meets the directory as it is
    Fail,  // the open's error
};

// Takes key.lock in `mode`, held while the returned descriptor is open (an empty descriptor
// when it goes on without one). A restore that was cut off in dir (restore_journal.hpp) is
// first completed or dropped under the lock held exclusively, then the lock is taken again in
// `mode`. Errors: "open DIR/key.lock: <reason>" (Fail), "flock DIR/key.lock: <reason>", the
// recovery's errors, and "a cut-off restore waits in DIR but key.lock cannot be opened:
// <reason>" when there is no lock to take for it.
Result<UniqueFd> LockKeys(const std::string& dir, files::LockMode mode, WithoutLock without = WithoutLock::GoOn);

}  // namespace tarn::agent
