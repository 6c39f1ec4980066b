#pragma once
#include <string>

#include "base/error.hpp"
#include "sign/sign.hpp"

namespace tarn::keystore {

struct LoadedKey {
    sign::PrivateKey key;  // wiped when the holder lets it go
    std::string address;   // checksummed address text
};

// The key of the state directory, decrypted with key.pass. "keystore not found" without key.json.
Result<LoadedKey> Load(const std::string& dir);
// The address of the stored key (the key itself is wiped before returning).
Result<std::string> Address(const std::string& dir);
// Makes a key unless one exists; returns the stored key's address.
Result<std::string> Generate(const std::string& dir);
// Brings in a hex key file or a v3 keystore (with its passphrase file) and shreds the sources.
Result<std::string> Import(const std::string& dir, const std::string& keyFile, const std::string& passFile);

}  // namespace tarn::keystore
