#include "agent/init.hpp"

#include "agent/key_lock.hpp"
#include "base/files.hpp"
#include "keystore/keydir.hpp"

namespace tarn::agent {

Result<std::string> Init(const std::string& dir) {
    if (Status made = files::mkdirAll(dir, 0700); !made) return fail(made.error());
    auto lock = LockKeys(dir, files::LockMode::Exclusive);
    if (!lock) return fail(lock.error());
    return keystore::Generate(dir);
}

Result<std::string> Import(const std::string& dir, const std::string& keyFile, const std::string& passFile) {
    if (Status s = keystore::prepare(dir); !s) return fail(s.error());
    auto lock = LockKeys(dir, files::LockMode::Exclusive);
    if (!lock) return fail(lock.error());
    return keystore::Import(dir, keyFile, passFile);
}

Result<std::string> Address(const std::string& dir) {
    auto lock = LockKeys(dir, files::LockMode::Shared);
    if (!lock) return fail(lock.error());
    return keystore::Address(dir);
}

}  // namespace tarn::agent
