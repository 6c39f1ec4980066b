#pragma once
// The key commands, each under the key directory's lock (statedir/key_lock.hpp).
#include <string>

#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// Creates the state directory if needed and returns the address of its (new or existing) key;
// the lock held exclusively.
Result<std::string> Init(const statedir::Dir& dir);
// keystore::Import with the lock held exclusively (the directory is created first, as Import
// creates it); its results and errors.
Result<std::string> Import(const statedir::Dir& dir, const std::string& keyFile, const std::string& passFile);
// keystore::Address with the lock held shared; its results and errors ("keystore not found").
Result<std::string> Address(const statedir::Dir& dir);

}  // namespace tarn::agent
