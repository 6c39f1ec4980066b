/*
 * Each key command takes the key lock, hands the work to keystore and keeps the lock until it
 * returns. The two that write create the directory first, because key.lock lives inside it.
 */
#include "agent/init.hpp"

#include "keystore/keydir.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

Result<std::string> Init(const statedir::Dir& dir) {
    if (Status made = dir.create(); !made) return fail(made.error());
    auto lock = statedir::lockKeys(dir, statedir::LockMode::Exclusive);
    if (!lock) return fail(lock.error().error);
    // Takes the held lock instead of dir, so it can't be called before locking succeeds.
    return keystore::Generate(*lock);
}

Result<std::string> Import(const statedir::Dir& dir, const std::string& keyFile, const std::string& passFile) {
    if (Status s = keystore::prepare(dir); !s) return fail(s.error());
    auto lock = statedir::lockKeys(dir, statedir::LockMode::Exclusive);
    if (!lock) return fail(lock.error().error);
    return keystore::Import(*lock, keyFile, passFile);
}

// Reads only, so a shared lock is enough, and the directory is not created.
Result<std::string> Address(const statedir::Dir& dir) {
    auto lock = statedir::lockKeys(dir, statedir::LockMode::Shared);
    if (!lock) return fail(lock.error().error);
    return keystore::Address(dir);
}

}  // namespace tarn::agent
