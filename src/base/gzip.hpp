#pragma once
// gzip streams (RFC 1952) of one member, through zlib. Every buffer that holds the plain bytes,
// zlib's own window and state included, is wiped when it is let go: the archives carry keys.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/refusal.hpp"
#include "base/secret.hpp"

namespace tarn::gzip {

// One gzip member holding bytes, deflated at the best compression, its header without a name
// and with time 0. Errors read "gzip: <zlib's reason>".
Result<Secret> compress(std::span<const std::uint8_t> bytes);

// The bytes packed in `packed`, which must be exactly one whole gzip member: Malformed for
// anything else (not gzip, damaged, cut short, bytes after the member), TooLarge when it
// unpacks to more than `limit` bytes (found without unpacking more than limit + 1).
Checked<Secret> decompress(std::span<const std::uint8_t> packed, std::size_t limit);

}  // namespace tarn::gzip
