/*
 * Checks signing, the signature text format and signer recovery against fixed vectors and against
 * inputs that must be refused. The vectors hold two keys with the same five messages, and one loop
 * signs each, compares the text byte for byte and recovers the address from it. The later tests
 * take the first two vectors apart and alter the header, prefix, digits, recovery byte, message or
 * R, mostly comparing the full error text so that the order of the checks is pinned too.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "sign/keccak.hpp"
#include "sign/address.hpp"
#include "sign/signature.hpp"

namespace tarn::sign {
namespace {

// Expects an even number of hex digits, two per key byte, so 64 digits make the 32 bytes a key
// needs. std::stoi throws on a pair that does not start with a hex digit, which would fail the
// test using it.
PrivateKey keyFromHex(std::string_view hex) {
    PrivateKey k{Secret(hex.size() / 2)};
    for (std::size_t i = 0; i < k.bytes.size(); ++i)
        k.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
}

std::string hexOf(const Digest& d) { return hex::encode(d); }

// The scalar 1, the smallest valid private key.
constexpr std::string_view kKeyOne = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kAddressOne = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
constexpr std::string_view kKey46 = "4646464646464646464646464646464646464646464646464646464646464646";
constexpr std::string_view kAddress46 = "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F";
// 300 bytes give a three-digit length, and prefix, length and message come to 26 + 3 + 300 = 329
// bytes, so the hash runs over more than two 136-byte blocks. It must stay above kVectors, which
// copies it during start-up: objects in one source file are initialised in order.
const std::string kLong(300, 'x');

// What ethers' Wallet.signMessageSync gives for the same key and message
// (testdata/make_vectors.mjs): RFC 6979 nonces and low S on both sides, so byte-equal.
struct Vector { std::string_view key, address; std::string message; std::string_view sig; };
// Tests below pick entries by position: [0] must be the empty message with a signature ending in
// 1b, and [1] must be "hello". Add new vectors at the end.
const std::vector<Vector> kVectors = {
    {kKeyOne, kAddressOne, "",
     "0x0ac02a3eb3039b7a3ebb6a35f1e0dd31a4ed51781205a2c193354752a25edad50593868baf38c519b78bdc61a23c3f55e058c29f8b83d79ae48cc47d931afaed1b"},
    {kKeyOne, kAddressOne, "hello",
     "0xe5ddc160e4c8f92de507c7db9b982d4f9b7197bfa421864aeadc586bc96b09ae0ba0c5b131650ae4994cff1839341d00f3735ef5abc62ac8fe2cf50f65208e2a1b"},
    {kKeyOne, kAddressOne, "TARN Agent Ledger v1\n{\"agent\":\"0x00\",\"seq\":1}",
     "0xd9188d35155f11f02dc2befb41d9254e72ee7077b13699ee8bd3631469115e747ada62033657a34548c82496c39374e02d31157fa628726dca42eaa2513ca6ff1b"},
    {kKeyOne, kAddressOne, "AX86U 常开节点",
     "0xc509830b75b511b3e1526cf77a1bf4d9b6b0c993d8ba697af2ff9f01f3d9498e433b5ad5bf689e4b13b1916070855c8a36ab58d877ae888c279297e8b2f9caa81b"},
    {kKeyOne, kAddressOne, kLong,
     "0x4e639c70d0f990abe5ce0f4cc35d3744e9f9447032de9e483043ae09b985c6b516dfb65269b94210fe4b2de14c171c6b70b67fc30a8a59d9f835ef1a483f140b1c"},
    {kKey46, kAddress46, "",
     "0xff65394fc6cc70eee8e5ee1160dfa355a0484ad2988b65d01aee4bf58288958f082ce5e2c2d9d49130a2b1e8d01850cc00b0f17637f029570420e5a4a8d724fd1c"},
    {kKey46, kAddress46, "hello",
     "0xf63c93dc642a4839770b35abf9cb304ac2f1b5463d9a9abd87546feaa0af992e659cf087c433e45c45f6135cb819ab1922c6359dbb1b8c8d7a54141de2cd4beb1b"},
    {kKey46, kAddress46, "TARN Agent Ledger v1\n{\"agent\":\"0x00\",\"seq\":1}",
     "0xe0b32432a6bd55a38963afe91199bf9ff483addadcab2d68f2b19bf3bc74777565c9b0d929195263f93f23cc23c35514a162393806eedaafed46b2210eb740021b"},
    {kKey46, kAddress46, "AX86U 常开节点",
     "0xbade65e201c77f6a8a6c98ff153288faa8a6bc8b59c4319bfd3e44e530129cb143018874fd0371f6e78c34b6340e36cccabab44922f4669d05313faa7aab3a381b"},
    {kKey46, kAddress46, kLong,
     "0xda3107ea6c17e72658b4c2cc8041d30a819a0a84638d5cfe2e96c40978e7f8d43f1ff0aab1eedb837ed4bbecd862f2f5c1f092cce0609cdfd7c3b5f205c6546a1c"},
};

TEST(PersonalHash, MatchesWalletLibrary) {
    // Empty: the prefix then the digit 0. "é" is two bytes, so the length is 2, not 1.
    EXPECT_EQ(hexOf(PersonalHash("")), "5f35dce98ba4fba25530a026ed80b2cecdaa31091ba4958b99b52ea1d068adad");
    EXPECT_EQ(hexOf(PersonalHash("\xC3\xA9")), "ba8cc708d7c0ceccba0ed21ddc61b53a0db963cffb45659d761ff24f520f0a99");
    // Ties the fixed digest to the layout: hashing prefix and length as one string must equal
    // hashing them as separate parts.
    EXPECT_EQ(PersonalHash(""), Keccak256("\x19" "Ethereum Signed Message:\n0"));
}

TEST(Sign, EqualsWalletLibraryAndRecoversSigner) {
    for (const auto& [key, address, message, sig] : kVectors) {
        SCOPED_TRACE(message.substr(0, 20));
        const PrivateKey k = keyFromHex(key);
        auto got = Sign(&k, message);
        // Stops this test before *got is read, since a failed Result holds an error and no text.
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, sig);
        EXPECT_EQ(AddressOfKey(k), address);
        auto signer = Recover(message, *got);
        ASSERT_TRUE(signer) << signer.error().what();
        EXPECT_EQ(*signer, address);
    }
}

// A null pointer has its own error text, while unusable keys share one. All are refused before the
// message is hashed, so its content does not matter here.
TEST(Sign, RefusesMissingOrInvalidKey) {
    EXPECT_EQ(Sign(nullptr, "m").error().what(), "sign: nil key");
    const PrivateKey zero{Secret(32)};
    EXPECT_EQ(Sign(&zero, "m").error().what(), "sign: invalid private key");
    const PrivateKey empty{};
    EXPECT_EQ(Sign(&empty, "m").error().what(), "sign: invalid private key");
}

TEST(CompactToText, ReordersHeaderLastAndChecksIt) {
    std::array<std::uint8_t, 65> compact{};
    // Each byte holds its own index, so the order can be read off the result: R starts with 01 02,
    // S ends with 3f 40, and the header follows, 27 as 1b.
    for (std::size_t i = 1; i < compact.size(); ++i) compact[i] = static_cast<std::uint8_t>(i);
    struct Case { std::uint8_t header; std::string_view wantEnd; std::string_view err; };
    // An empty err marks a case that must succeed. The conversion only demands a header of at
    // least 27, so 29 passes as 1d here although Recover refuses that value.
    for (auto [header, wantEnd, err] : std::initializer_list<Case>{
             {27, "3f401b", ""}, {28, "3f401c", ""}, {29, "3f401d", ""}, {26, "", "sign: recovery id 26"}, {0, "", "sign: recovery id 0"}}) {
        SCOPED_TRACE(int{header});
        compact[0] = header;
        auto text = compactToText(compact);
        if (!err.empty()) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().what(), err);
            continue;
        }
        ASSERT_TRUE(text);
        // "0x" and two digits for each of the 65 bytes: 2 + 130.
        EXPECT_EQ(text->size(), 132u);
        EXPECT_TRUE(text->starts_with("0x0102"));
        EXPECT_TRUE(text->ends_with(wantEnd));
    }
    // The header is still 0 from the last case, so this also shows that the length is checked
    // before the header.
    EXPECT_EQ(compactToText(std::span(compact).first(64)).error().what(), "sign: compact signature length 64");
}

TEST(DecodeSig, AcceptsPrefixesSpaceAndCase) {
    const std::string digits = std::string(kVectors[0].sig.substr(2));
    std::string upper = digits;
    // The cast matters because std::toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto want = decodeSig(kVectors[0].sig);
    ASSERT_TRUE(want);
    // Anchors the decoded bytes to the text itself, the first byte of R and then V; the loop below
    // only compares decodeSig with itself.
    EXPECT_EQ((*want)[0], 0x0a);
    EXPECT_EQ((*want)[64], 0x1b);
    // Only the digits are upper-cased in the third form, as the prefix is covered by the 0X case.
    for (const std::string& text : {digits, "0X" + digits, "0x" + upper, "  0x" + digits + "\n", "\t" + digits + " "}) {
        SCOPED_TRACE(text);
        auto got = decodeSig(text);
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, *want);
    }
}

TEST(DecodeSig, RefusesWrongLengthOrNonHex) {
    const std::string digits = std::string(kVectors[0].sig.substr(2));
    struct Case { std::string text; std::string_view err; };
    // The first four texts fail on length, before any digit is looked at. "0x 0x" is among them
    // because trimming runs once, ahead of the prefix removal, which leaves a space, a second 0x
    // and 130 digits: 133 characters. The other four swap one character and keep 130, so they
    // reach the hex decoder, whose error names the offending byte. The zero byte is built with
    // std::string(1, '\0') since a plain "\0" literal would add nothing.
    for (const auto& [text, err] : std::initializer_list<Case>{
             {"0x" + digits.substr(0, 128), "sign: signature must be 0x + 130 hex chars"},
             {"0x" + digits + "00", "sign: signature must be 0x + 130 hex chars"},
             {"", "sign: signature must be 0x + 130 hex chars"},
             {"0x 0x" + digits, "sign: signature must be 0x + 130 hex chars"},
             {"0x" + digits.substr(0, 129) + "g", "sign: signature hex: invalid byte: U+0067 'g'"},
             {"0x" + digits.substr(0, 10) + " " + digits.substr(11), "sign: signature hex: invalid byte: U+0020 ' '"},
             {"0x" + std::string(1, '\0') + digits.substr(1), "sign: signature hex: invalid byte: U+0000"},
             {"0x" + digits.substr(0, 64) + "\xE4" + digits.substr(65), "sign: signature hex: invalid byte: U+00E4"},
         }) {
        SCOPED_TRACE(text);
        auto got = decodeSig(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().what(), err);
    }
}

TEST(Recover, RecoveryByteForms) {
    const Vector& v = kVectors[0];  // ends in 1b
    // Keeps "0x" and the 128 digits of R and S, so that each case can append its own V.
    const std::string body = std::string(v.sig.substr(0, 130));
    struct Case { std::string_view last; std::string_view err; };
    // "other" is a marker, not an error text: recovery succeeds but names a different key. 1b and
    // 00 both mean recovery id 0, the signer's; 1d is 29, which gives id 2 and is refused.
    for (auto [last, err] : std::initializer_list<Case>{
             {"1b", ""}, {"00", ""}, {"1c", "other"}, {"01", "other"},
             {"02", "sign: recovery id 2"}, {"1d", "sign: recovery id 29"}, {"ff", "sign: recovery id 255"}}) {
        SCOPED_TRACE(last);
        auto got = Recover(v.message, body + std::string(last));
        if (err == "other") {
            // The other recovery id names a different (valid) key, not the signer.
            ASSERT_TRUE(got);
            EXPECT_NE(*got, v.address);
        } else if (err.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, v.address);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().what(), err);
        }
    }
    // 1c and 01 mean the same.
    EXPECT_EQ(Recover(v.message, body + "1c").value(), Recover(v.message, body + "01").value());
}

TEST(Recover, OtherMessageGivesOtherSigner) {
    const Vector& v = kVectors[1];
    // One letter differs from the signed "hello". Recovery still succeeds, because it finds a key
    // that fits instead of verifying one; only the address comparison reveals the change.
    auto got = Recover("hellp", v.sig);
    ASSERT_TRUE(got);
    EXPECT_NE(*got, v.address);
}

TEST(Recover, ImpossibleSignatureIsAnError) {
    // Skips "0x" and the 64 digits of R. S and V come from the empty message while "hello" is used
    // below, which is harmless because R alone makes each case fail.
    const std::string s = std::string(kVectors[0].sig.substr(66));  // S and V
    const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    // R must lie in 1 .. order - 1, so these are the value just below the range, the one just
    // above it and the largest 32-byte number. They may fail at parsing or at recovery, and both
    // errors start with the same prefix, hence the looser check.
    for (const std::string& r : {std::string(64, '0'), order, std::string(64, 'f')}) {
        SCOPED_TRACE(r);
        auto got = Recover("hello", "0x" + r + s);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().what().starts_with("sign: recover: ")) << got.error().what();
    }
}

}  // namespace
}  // namespace tarn::sign
