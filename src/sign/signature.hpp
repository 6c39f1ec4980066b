#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sign/curve.hpp"
#include "sign/keccak.hpp"

namespace tarn::sign {

// Keccak256("\x19Ethereum Signed Message:\n" + decimal length + message).
Digest PersonalHash(std::string_view message);

// "0x" + 130 lower-case hex digits (R, S, V with V 27 or 28) of the personal-message signature.
// Errors: "sign: nil key" for a null key, "sign: invalid private key", "sign: signing context
// is not blinded" when the context could not be randomised.
Result<std::string> Sign(const PrivateKey* key, std::string_view message);
// The checksummed address text of the key that signed message; V may be 0, 1, 27 or 28.
Result<std::string> Recover(std::string_view message, std::string_view signatureText);
// R, S, V from 130 hex digits (either case), after trimming white space and a 0x / 0X prefix.
Result<std::array<std::uint8_t, 65>> decodeSig(std::string_view text);
// The signature text of a compact recoverable signature laid out as header (27 + recovery id), R, S.
Result<std::string> compactToText(std::span<const std::uint8_t> compact);

}  // namespace tarn::sign
