#include "sign/sign.hpp"

namespace tarn::sign {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

std::string hexLower(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0x0F];
    }
    return out;
}

std::string checksum(const std::array<std::uint8_t, 20>& address) {
    const std::string hex = hexLower(address.data(), address.size());
    // The capitals follow the digest of the lower-case text, so any casing of the input
    // gives the same output.
    const Digest digest = Keccak256(hex);
    std::string out = "0x";
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const std::uint8_t nibble = (i % 2 == 0) ? digest[i / 2] >> 4 : digest[i / 2] & 0x0F;
        const char c = hex[i];
        out += (nibble >= 8 && c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

std::string Address(const secp256k1_pubkey& pub) {
    std::array<std::uint8_t, 65> encoded;
    std::size_t len = encoded.size();
    secp256k1_ec_pubkey_serialize(curve(), encoded.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // Hash X || Y, without the 0x04 tag.
    const Digest digest =
        Keccak256(std::string_view(reinterpret_cast<const char*>(encoded.data()) + 1, encoded.size() - 1));
    std::array<std::uint8_t, 20> address;
    std::copy(digest.end() - address.size(), digest.end(), address.begin());
    return checksum(address);
}

bool ValidKey(const PrivateKey& key) {
    return key.bytes.size() == 32 && secp256k1_ec_seckey_verify(curve(), key.bytes.data()) == 1;
}

std::string AddressOfKey(const PrivateKey& key) {
    secp256k1_pubkey pub;
    if (!ValidKey(key) || !secp256k1_ec_pubkey_create(curve(), &pub, key.bytes.data())) return {};
    return Address(pub);
}

}  // namespace tarn::sign
