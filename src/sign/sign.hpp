#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <secp256k1.h>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tarn::sign {

using Digest = std::array<std::uint8_t, 32>;

// A secp256k1 private key: 32 big-endian bytes, non-zero and below the group order.
// Wiped when it goes out of scope.
struct PrivateKey {
    Secret bytes;  // always 32 bytes
};

// One context for the process; libsecp256k1 contexts are safe to share for signing and recovery.
const secp256k1_context* curve();

// Legacy Keccak-256 (domain byte 0x01, rate 136) of the concatenation of the parts.
Digest Keccak256(std::initializer_list<std::string_view> parts);
Digest Keccak256(std::string_view data);

// Keccak256("\x19Ethereum Signed Message:\n" + decimal length + message).
Digest PersonalHash(std::string_view message);

// "0x" + 130 lower-case hex digits (R, S, V with V 27 or 28).
Result<std::string> Sign(const PrivateKey* key, std::string_view message);
// The checksummed address text of the key that signed message; V may be 0, 1, 27 or 28.
Result<std::string> Recover(std::string_view message, std::string_view signatureText);
// R, S, V from 130 hex digits (either case), after trimming white space and a 0x / 0X prefix.
Result<std::array<std::uint8_t, 65>> decodeSig(std::string_view text);
// The signature text of a compact recoverable signature laid out as header (27 + recovery id), R, S.
Result<std::string> compactToText(std::span<const std::uint8_t> compact);

// Whether the key is 32 bytes holding a scalar in 1 .. group order - 1.
bool ValidKey(const PrivateKey& key);
// Empty when !ValidKey(key).
std::string AddressOfKey(const PrivateKey& key);
std::string Address(const secp256k1_pubkey& pub);
// "0x" + 40 hex digits with EIP-55 capitals.
std::string checksum(const std::array<std::uint8_t, 20>& address);

// Lower-case hex of bytes, two digits per byte.
std::string hexLower(const std::uint8_t* data, std::size_t n);

}  // namespace tarn::sign
