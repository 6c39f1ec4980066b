/*
 * Converts between bytes and hex text through two small primitives: digit for writing and valueOf
 * for reading. The ordinary and the Secret versions give the same text and accept the same input,
 * differing only in the storage they fill.
 */
#include "base/hex.hpp"

namespace tarn::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// -1 marks a character that is no digit; 'c' and 'C' both give 12.
int valueOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error invalidByte(char c) {
    // char may be signed; without the cast a byte such as 0xC3 would turn negative and print as
    // "U+FFC3".
    const auto b = static_cast<unsigned char>(c);
    std::string text = "invalid byte: U+";
    appendFixed(text, b, 4, Case::Upper);
    if (b >= 0x20 && b < 0x7F) text.append(" '").append(1, c).append("'");
    return Error::msg(std::move(text));
}

template <class Bytes>
Result<Bytes> decodeInto(std::string_view text) {
    // Checked first, so that text[2 * i + 1] below stays in range.
    if (text.size() % 2 != 0) return fail("odd length hex string");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = valueOf(text[2 * i]);
        if (hi < 0) return fail(invalidByte(text[2 * i]));
        const int lo = valueOf(text[2 * i + 1]);
        if (lo < 0) return fail(invalidByte(text[2 * i + 1]));
        // "4f" gives 4 << 4 | 15, which is 0x4F.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

char digit(unsigned value, Case c) {
    // The mask lets callers pass a whole byte for its low digit: 0xAB gives 'b'.
    const char d = kDigits[value & 0xF];
    return c == Case::Upper && d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
}

void appendFixed(std::string& out, std::uint32_t value, int digits, Case c) {
    // Four digits shift by 12, 8, 4 and 0, so 0x67 becomes "0067". digits must not exceed 8, as a
    // 32-bit value can't be shifted by 32 or more.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += digit(value >> shift, c);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out += digit(b >> 4);
        out += digit(b);
    }
    return out;
}

Secret encodeSecret(std::span<const std::uint8_t> bytes) {
    // Sized in full at the start and filled by index, so the buffer doesn't grow while it holds
    // digits.
    Secret out(2 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(digit(bytes[i] >> 4));
        out[2 * i + 1] = static_cast<std::uint8_t>(digit(bytes[i]));
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) { return decodeInto<std::vector<std::uint8_t>>(text); }

Result<Secret> decodeSecret(std::string_view text) { return decodeInto<Secret>(text); }

}  // namespace tarn::hex
