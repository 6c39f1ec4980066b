/*
 * Checks signPayload against payload text written out by hand, so a change to a member, its order
 * or the escaping shows up as a failure. A fixed key with a known address lets the tests compare
 * the recovered signer exactly.
 */
#include "agent/envelope.hpp"

#include <gtest/gtest.h>

#include "sign/signature.hpp"

namespace tarn::agent {
namespace {

constexpr std::string_view kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// Reads two hex digits per byte, so "4c" becomes 76. It needs 64 digits; a shorter text makes
// substr or stoi throw.
sign::PrivateKey keyFromHex(std::string_view hex) {
    sign::PrivateKey key{Secret(32)};
    for (std::size_t i = 0; i < 32; ++i)
        key.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

TEST(Envelope, SignsTheCanonicalLayoutUnderThePrefix) {
    const auto key = keyFromHex(kKeyHex);
    struct Case { std::string label; std::string labelJson; std::string type; std::int64_t seq; std::int64_t ts; };
    // labelJson is the label as it must stand in the canonical text: Chinese characters, "<", "&"
    // and ">" stay as they are, while quotes and backslashes are escaped. The last case also takes
    // the largest 64-bit sequence number and a type that no ledger post uses.
    for (const auto& [label, labelJson, type, seq, ts] : std::initializer_list<Case>{
             {"AX86U", R"("AX86U")", "heartbeat", 7, 1700000000123},
             {"AX86U 常开节点", R"("AX86U 常开节点")", "register", 1, 1},
             {"q\"uote\\ <&>", R"("q\"uote\\ <&>")", "anything", 9223372036854775807, 0}}) {
        SCOPED_TRACE(label);
        const auto got = signPayload(&key, label, kAddress, type, seq, ts);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->canonical, R"({"agent":")" + kAddress + R"(","body":{"label":)" + labelJson +
                                      R"(,"platform":"merlin-hnd","role":"router","src":"tarn_ledger","usdcWallet":")" +
                                      kAddress + R"(","version":"1.0.0"},"chainId":5680,"seq":)" + std::to_string(seq) +
                                      R"(,"ts":)" + std::to_string(ts) + R"(,"type":")" + type + R"(","v":1})");
        EXPECT_EQ(got->signer, kAddress);
        EXPECT_EQ(sign::Recover(std::string(kMessagePrefix) + got->canonical, got->signature), kAddress);
        // "0x" and 130 hex digits make 132 characters.
        ASSERT_EQ(got->signature.size(), 132u);

        // Signing is deterministic: equal input gives an equal signature, and one millisecond more
        // in ts changes it.
        const auto again = signPayload(&key, label, kAddress, type, seq, ts);
        EXPECT_EQ(again->signature, got->signature);
        const auto later = signPayload(&key, label, kAddress, type, seq, ts + 1);
        EXPECT_NE(later->signature, got->signature);
    }
}

TEST(Envelope, LeavesTheSignerCheckToTheCaller) {
    const auto other = keyFromHex("0000000000000000000000000000000000000000000000000000000000000001");
    // The payload names kAddress but another key signs it. The call still succeeds and reports the
    // address of the key that signed.
    const auto got = signPayload(&other, "x", kAddress, "heartbeat", 1, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->signer, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");

    const auto none = signPayload(nullptr, "x", kAddress, "heartbeat", 1, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "sign: nil key");
}

}  // namespace
}  // namespace tarn::agent
