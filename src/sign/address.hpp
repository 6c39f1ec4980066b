#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <secp256k1.h>

#include "base/secret.hpp"
#include "sign/curve.hpp"

namespace tarn::sign {

// The checksummed address text of the key's public key; empty when !ValidKey(key).
std::string AddressOfKey(const PrivateKey& key);
std::string Address(const secp256k1_pubkey& pub);
// "0x" + 40 hex digits with EIP-55 capitals.
std::string checksum(const std::array<std::uint8_t, 20>& address);
// Whether text is an address as address.txt holds it: "0x" and 40 hex digits of either case
// (the capitals not checked).
bool isAddressText(std::string_view text);
// 40 lower-case hex digits, no "0x", as key.json stores them: the address of any 32 bytes read
// as a scalar modulo the group order (a zero scalar hashes a point of zeros); empty for any
// other length.
std::string addressLower(const Secret& key);

}  // namespace tarn::sign
