#include "agent/key_lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "agent/restore_journal.hpp"
#include "base/files.hpp"

namespace tarn::agent {

Result<UniqueFd> LockKeys(const std::string& dir, files::LockMode mode, WithoutLock without) {
    const std::string path = files::join(dir, "key.lock");
    auto fd = files::openLockFile(path);
    if (!fd) {
        if (without == WithoutLock::Fail) return fail(fd.error());
        if (restorePending(dir))
            return fail(Error::withCause("a cut-off restore waits in " + dir + " but key.lock cannot be opened: " +
                                             fd.error().text,
                                         fd.error()));
        return UniqueFd{};
    }
    for (;;) {
        if (Status s = files::lockFd(fd->get(), mode, path); !s) return fail(s.error());
        if (!restorePending(dir)) return fd;
        // Recovery changes the directory: only under the exclusive lock. Converting a shared
        // lock lets others in between, so the check is made again once `mode` is held again.
        if (mode == files::LockMode::Shared) {
            if (Status s = files::lockFd(fd->get(), files::LockMode::Exclusive, path); !s) return fail(s.error());
        }
        if (Status s = recoverRestore(dir); !s) return fail(s.error());
        if (mode == files::LockMode::Exclusive) return fd;
    }
}

}  // namespace tarn::agent
