#include "agent/init.hpp"

#include "base/files.hpp"
#include "keystore/keydir.hpp"

namespace tarn::agent {

Result<std::string> Init(const std::string& dir) {
    if (Status made = files::mkdirAll(dir, 0700); !made) return fail(made.error());
    return keystore::Generate(dir);
}

}  // namespace tarn::agent
