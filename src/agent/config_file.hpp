#pragma once
// config.json: reading it into the defaults, and the exact bytes the config command stores.
#include <string>

#include "agent/config.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// The state directory at path as the agent opens it: it knows where config.json puts the public
// status copy (configuredPublicStatus), for completing the former shell restore's staging.
statedir::Dir stateDir(std::string path);
// config.json's publicStatus, "" when the file does not read (the defaults').
std::string configuredPublicStatus(const statedir::Dir& dir);

// config.json of dir, sanitised; the defaults (and no error) when the file does not exist.
// Unknown keys are ignored, null keeps the default, keys match in any letter case, a repeated
// key takes its last value. A file that is not a JSON object or holds a value of the wrong
// type fails with the decoder's text ("json: cannot unmarshal string into config field beacon
// of type bool").
Result<Config> LoadConfig(const statedir::Dir& dir);
// The same reading of config.json's bytes (a backup's copy, for one): the defaults with the
// file's members over them, sanitised; the same errors.
Result<Config> decodeConfig(std::string_view bytes);
// Creates dir (0700) when needed and replaces config.json (0600) with the sanitised record,
// under the key directory's lock (shared; statedir/key_lock.hpp).
Status SaveConfig(const statedir::Dir& dir, Config cfg);
// The exact bytes of config.json for a sanitised record, final line feed included.
std::string encodeConfig(const Config& cfg);

}  // namespace tarn::agent
