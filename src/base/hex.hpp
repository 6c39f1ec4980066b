#pragma once
// Hexadecimal text, the one place it is written and read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tarn::hex {

enum class Case { Lower, Upper };

// The digit for a value 0..15.
char digit(unsigned value, Case c = Case::Lower);
// Appends the low `digits` hex digits of value, most significant first ("\u00" + 2 digits).
void appendFixed(std::string& out, std::uint32_t value, int digits, Case c = Case::Lower);

// Two lower-case digits per byte, no prefix.
std::string encode(std::span<const std::uint8_t> bytes);
// The same into wiping storage, for keys and passphrases.
Secret encodeSecret(std::span<const std::uint8_t> bytes);

// Digits of either case, an even count, nothing else. Errors: "odd length hex string", or
// "invalid byte: U+0067 'g'" for the first byte that is not a digit (the character itself
// shown only when it is printable ASCII).
Result<std::vector<std::uint8_t>> decode(std::string_view text);
// The same into wiping storage; nothing of a failed decode is left behind.
Result<Secret> decodeSecret(std::string_view text);

}  // namespace tarn::hex
