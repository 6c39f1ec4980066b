#pragma once
// The encrypted key document (version-3 Web3 secret storage): what we write and what we accept.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "sign/curve.hpp"

namespace tarn::keystore {

inline constexpr std::string_view kUnlockFailed = "keystore unlock failed";
inline constexpr std::string_view kTooHeavy = "keystore scrypt parameters are too heavy for this router";
inline constexpr std::string_view kKeyLength = "keystore: private key must be 32 bytes";

// Limits on documents we read. A router has little memory and a slow CPU, so a document that
// would make unlocking exhaust either is refused before anything is derived.
inline constexpr std::uint64_t kMaxScryptMemory = 32u << 20;      // 128 * r * n
inline constexpr std::uint64_t kMaxScryptAllocation = 33u << 20;  // 128 * r * (n + 2 + p), what scrypt allocates
inline constexpr std::int32_t kMaxScryptP = 16;                   // p multiplies the running time
inline constexpr std::int32_t kMaxDKLen = 128;
inline constexpr std::int32_t kMaxPBKDF2Rounds = 1'000'000;

// The 489-byte compact document for a 32-byte key: scrypt N=4096 r=8 p=6, AES-128-CTR,
// fresh salt, IV and id on every call.
Result<std::string> Encrypt(const Secret& key, std::string_view passphrase);

// The private key inside a version-3 document. Every refusal reads "keystore unlock failed",
// wrong passphrase included, except scrypt parameters beyond the limits above.
Result<sign::PrivateKey> Decrypt(std::string_view document, std::string_view passphrase);

// AES-128 in CTR mode, the IV being the initial 128-bit big-endian counter; encrypts and decrypts.
Result<Secret> aesCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> input);

// A random version-4 UUID text, 36 characters.
Result<std::string> uuid4();

// Bytes from the secure random source.
Result<Secret> randomBytes(std::size_t n);

}  // namespace tarn::keystore
