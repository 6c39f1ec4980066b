#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tarn::sign {

using Digest = std::array<std::uint8_t, 32>;

// Legacy Keccak-256 (domain byte 0x01, rate 136; not SHA3-256) of the concatenation of the parts.
Digest Keccak256(std::initializer_list<std::string_view> parts);
Digest Keccak256(std::string_view data);

}  // namespace tarn::sign
