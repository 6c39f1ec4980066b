/*
 * Takes the key lock and settles a cut-off restore before handing the lock over. lockKeys opens
 * key.lock, locks it, then looks for .restore and runs recovery under the exclusive lock.
 * Depending on `without`, an absent or unopenable lock file can instead give a KeyLock with no
 * descriptor.
 */
#include "statedir/key_lock.hpp"

#include "base/files.hpp"
#include "statedir/journal.hpp"

namespace tarn::statedir {

struct KeyLockMaker {
    static KeyLock make(const Dir& dir, UniqueFd fd, LockMode mode) { return KeyLock(dir, std::move(fd), mode); }
};

namespace {

std::unexpected<LockError> failed(Error e) {
    return std::unexpected(LockError{LockError::Kind::Failed, std::move(e), std::nullopt});
}

}  // namespace

Locked<KeyLock> lockKeys(const Dir& dir, LockMode mode, WithoutLock without) {
    const std::string path = dir.pathOf(File::KeyLock);
    if (without == WithoutLock::ReadOnly && !files::exists(path) && !restorePending(dir))
        return KeyLockMaker::make(dir, UniqueFd{}, mode);
    auto fd = files::openLockFile(path);
    if (!fd) {
        if (without == WithoutLock::Fail) return failed(fd.error());
        // Without the lock the restore cannot be completed, and the directory may be half changed,
        // so even callers that accept no lock fail here.
        if (restorePending(dir))
            return failed(Error::withCause("a cut-off restore waits in " + dir.path() +
                                               " but key.lock cannot be opened: " + fd.error().text,
                                           fd.error()));
        return KeyLockMaker::make(dir, UniqueFd{}, mode);
    }
    for (;;) {
        if (Status s = files::lockFd(fd->get(), mode, path); !s) return failed(s.error());
        // Looked for after locking: a restore still running under another holder has its .restore
        // too.
        if (!restorePending(dir)) return KeyLockMaker::make(dir, std::move(*fd), mode);
        // Recovery changes the directory: only under the exclusive lock. Converting a shared
        // lock lets others in between, so the check is made again once `mode` is held again.
        if (mode == LockMode::Shared) {
            if (Status s = files::lockFd(fd->get(), LockMode::Exclusive, path); !s) return failed(s.error());
        }
        if (Status s = recoverRestore(dir); !s) return failed(s.error());
        // The exclusive lock was held throughout recovery; a shared caller goes round instead, to
        // convert back and look again.
        if (mode == LockMode::Exclusive) return KeyLockMaker::make(dir, std::move(*fd), mode);
    }
}

}  // namespace tarn::statedir
