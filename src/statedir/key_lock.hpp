#pragma once
// Taking the key directory's lock (key.lock): restore, init and import hold it exclusively;
// backup, address, dry-run, config, status, info and every cycle (once, each cycle of run, the
// daemon's beacon address and its attempt record at start and stop) hold it shared, for as
// long as they read or write the directory's files. Whoever takes it first after a restore was
// cut off completes or drops that restore (journal.hpp).
#include "statedir/dir.hpp"
#include "statedir/locks.hpp"

namespace tarn::statedir {

// What to do when key.lock cannot be opened at all.
enum class WithoutLock {
    GoOn,  // no lock: the directory is missing or this process cannot write it (and there is no
           // key.lock to open for reading); the command then meets the directory as it is
    Fail,  // the open's error
    ReadOnly,  // for a command that only reads: as GoOn, and a key.lock that is not there is not
               // made either (no lock then: nobody has taken it), unless a cut-off restore waits
};

// Takes key.lock in `mode`, waiting for it (never busy). A restore that was cut off in the
// directory is first completed or dropped under the lock held exclusively, then the lock is
// taken again in `mode`. Failed with "open DIR/key.lock: <reason>" (Fail), "flock
// DIR/key.lock: <reason>", recoverRestore's errors, and "a cut-off restore waits in DIR but
// key.lock cannot be opened: <reason>" when there is no lock to take for it.
Locked<KeyLock> lockKeys(const Dir& dir, LockMode mode, WithoutLock without = WithoutLock::GoOn);

}  // namespace tarn::statedir
