#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sign/curve.hpp"
#include "statedir/dir.hpp"
#include "statedir/locks.hpp"

namespace tarn::keystore {

struct LoadedKey {
    sign::PrivateKey key;  // wiped when the holder lets it go
    std::string address;   // checksummed address text
};

// The key of the state directory, decrypted with key.pass; the caller holds the key lock (either
// mode, statedir/key_lock.hpp) or knows it could not be had. "keystore not found" without key.json.
Result<LoadedKey> Load(const statedir::Dir& dir);
// The address of the stored key (the key itself is wiped before returning).
Result<std::string> Address(const statedir::Dir& dir);
// Makes a key unless one exists; returns the stored key's address. The key lock is held
// exclusively, so that two runs never mix their files.
Result<std::string> Generate(const statedir::KeyLock& keys);
// Brings in a hex key file or a v3 keystore (with its passphrase file) and shreds the sources.
// The key lock is held exclusively, as for Generate.
Result<std::string> Import(const statedir::KeyLock& keys, const std::string& keyFile, const std::string& passFile);

// The steps the operations above are made of.

// Same contract as Address.
Result<std::string> readAddress(const statedir::Dir& dir);
// Whether key.json is there: the one marker of a stored key.
bool exists(const statedir::Dir& dir);
// Creates the directory (0700) if needed and sets its bits to exactly 0700.
Status prepare(const statedir::Dir& dir);
// Stores the key under a fresh generated passphrase: key.pass, then key.json, then address.txt,
// so whoever finds key.json also finds its passphrase. Returns the address.
Result<std::string> writeNew(const statedir::KeyLock& keys, const sign::PrivateKey& key);
// A 64-digit hex key, optionally quoted, "0x"-prefixed and surrounded by white space.
Result<sign::PrivateKey> privFromHex(std::string_view text);
// Overwrites a file with zeros, flushes it and removes it; a missing file is not an error.
Status shred(const std::string& path);

}  // namespace tarn::keystore
