#pragma once
#include <string>

#include "base/error.hpp"
#include "canon/value.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// The signed payload the next post of `type` would send, as a twelve-member map; nothing is
// written or sent, and only the key directory's lock is taken (shared, statedir/key_lock.hpp;
// it may complete a cut-off restore). "type must be register or heartbeat" before anything is
// read; "recovered %s, key is %s" when the signature does not lead back to the key.
Result<canon::Map> DryRun(const statedir::Dir& dir, const std::string& type);

}  // namespace tarn::agent
