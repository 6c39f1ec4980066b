/*
 * Checks the checksummed address text against published examples and known key and address pairs,
 * and the range of keys that have an address. Two helpers turn hex text into the byte types that
 * checksum, ValidKey and AddressOfKey take.
 */
#include <gtest/gtest.h>

#include "sign/address.hpp"
#include "sign/curve.hpp"

namespace tarn::sign {
namespace {

// Starts at offset 2 to skip "0x". Reading the digits as numbers drops their case, so checksum has
// to work out the capitals afresh.
std::array<std::uint8_t, 20> addressBytes(std::string_view text) {
    std::array<std::uint8_t, 20> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 + 2 * i, 2)), nullptr, 16));
    return out;
}

PrivateKey keyFromHex(std::string_view hex) {
    // The size follows the text, so 62 digits make a key of 31 bytes for the length check.
    PrivateKey k{Secret(hex.size() / 2)};
    for (std::size_t i = 0; i < k.bytes.size(); ++i)
        k.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
}

// The examples published with EIP-55: mixed case, and two each whose checksum is all upper
// or all lower case.
TEST(Checksum, Eip55Examples) {
    for (std::string_view want : {
             "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
             "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
             "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
             "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
             "0x52908400098527886E0F7030069857D2E4169EE7",
             "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
             "0xde709f2102306220921060314715629080e2fb77",
             "0x27b1fdb04752bbc536007a920d24acb045561c26",
         }) {
        SCOPED_TRACE(want);
        // The expected text is also the input, which works because the bytes carry no trace of its
        // capitals.
        EXPECT_EQ(checksum(addressBytes(want)), want);
    }
}

TEST(Checksum, DigitsOnlyAddressIsUnchanged) {
    std::array<std::uint8_t, 20> a;
    // Gives an address without letters, so no digit of the digest can change its look.
    a.fill(0x12);
    EXPECT_EQ(checksum(a), "0x1212121212121212121212121212121212121212");
}

struct KeyCase { std::string_view key; std::string_view address; };

TEST(AddressOfKey, MatchesWalletLibrary) {
    for (auto [key, address] : std::initializer_list<KeyCase>{
             {"0000000000000000000000000000000000000000000000000000000000000001",
              "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
             {"4646464646464646464646464646464646464646464646464646464646464646",
              "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F"},
         }) {
        SCOPED_TRACE(key);
        const PrivateKey k = keyFromHex(key);
        EXPECT_TRUE(ValidKey(k));
        EXPECT_EQ(AddressOfKey(k), address);
    }
}

TEST(AddressOfKey, EmptyForKeysOutsideTheScalarRange) {
    // Zero, n itself, the largest 32-byte value, and the value 1 in one byte too few.
    for (std::string_view key : {
             "0000000000000000000000000000000000000000000000000000000000000000",
             "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // the group order
             "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
             "00000000000000000000000000000000000000000000000000000000000001",  // 31 bytes
         }) {
        SCOPED_TRACE(key);
        const PrivateKey k = keyFromHex(key);
        EXPECT_FALSE(ValidKey(k));
        EXPECT_EQ(AddressOfKey(k), "");
    }
    // n - 1, one below the order refused above, is the last valid key, so the limit is exact.
    EXPECT_TRUE(ValidKey(keyFromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
}

}  // namespace
}  // namespace tarn::sign
