#include "sign/address.hpp"

#include <algorithm>
#include <string_view>

#include "base/hex.hpp"
#include "sign/keccak.hpp"

namespace tarn::sign {

namespace {

// The secp256k1 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

void reduceModOrder(std::array<std::uint8_t, 32>& scalar) {
    if (std::lexicographical_compare(scalar.begin(), scalar.end(), kOrder.begin(), kOrder.end())) return;
    // 2^256 < 2n, so one subtraction is enough.
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        const int d = scalar[i] - kOrder[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        scalar[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
}

// The address digest of an uncompressed public key encoding: Keccak-256 of X || Y, without the 0x04 tag.
Digest digestOfPoint(const std::array<std::uint8_t, 65>& encoded) {
    return Keccak256(std::string_view(reinterpret_cast<const char*>(encoded.data()) + 1, encoded.size() - 1));
}

}  // namespace

std::string checksum(const std::array<std::uint8_t, 20>& address) {
    const std::string lower = hex::encode(address);
    // The capitals follow the digest of the lower-case text, so any casing of the input
    // gives the same output.
    const Digest digest = Keccak256(lower);
    std::string out = "0x";
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::uint8_t nibble = (i % 2 == 0) ? digest[i / 2] >> 4 : digest[i / 2] & 0x0F;
        const char c = lower[i];
        out += (nibble >= 8 && c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

bool isAddressText(std::string_view text) {
    return text.size() == 42 && text.starts_with("0x") && hex::decode(text.substr(2)).has_value();
}

std::string Address(const secp256k1_pubkey& pub) {
    std::array<std::uint8_t, 65> encoded;
    std::size_t len = encoded.size();
    secp256k1_ec_pubkey_serialize(curve(), encoded.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const Digest digest = digestOfPoint(encoded);
    std::array<std::uint8_t, 20> address;
    std::copy(digest.end() - address.size(), digest.end(), address.begin());
    return checksum(address);
}

std::string AddressOfKey(const PrivateKey& key) {
    secp256k1_pubkey pub;
    if (!ValidKey(key) || !secp256k1_ec_pubkey_create(curve(), &pub, key.bytes.data())) return {};
    return Address(pub);
}

std::string addressLower(const Secret& key) {
    if (key.size() != 32) return {};
    std::array<std::uint8_t, 32> scalar;
    std::copy(key.data(), key.data() + 32, scalar.begin());
    reduceModOrder(scalar);
    // A zero scalar has no public key; its X and Y read as zeros.
    std::array<std::uint8_t, 65> point{};
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(curve(), &pub, scalar.data()) == 1) {
        std::size_t len = point.size();
        secp256k1_ec_pubkey_serialize(curve(), point.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    }
    wipeBytes(scalar.data(), scalar.size());
    const Digest digest = digestOfPoint(point);
    return hex::encode(std::span<const std::uint8_t>(digest.data() + 12, 20));
}

}  // namespace tarn::sign
