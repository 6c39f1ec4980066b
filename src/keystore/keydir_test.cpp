/*
 * Covers how the text of a key file is read and how a file is destroyed. The first test is a table
 * of texts with the expected verdict, the second works on real files in a scratch directory.
 */
#include "keystore/keydir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "support/scratch_dir.hpp"

namespace tarn::keystore {
namespace {

constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

TEST(PrivFromHex, KeyFileTexts) {
    const std::string k{kKey};
    std::string upper = k;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::string orderPlusOne{kOrder};
    // The order ends in 1, so changing its last digit to 2 gives the next number; both must be
    // refused.
    orderPlusOne.back() = '2';
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {k, true},
        {"0x" + k, true},
        {"0X" + upper, true},
        {"\"0x" + k + "\"\n", true},
        {"'" + k + "'", true},
        {" \t\"'" + k + "'\"\r\n", true},
        {"\u00a0" + k + "\u3000", true},  // Unicode white space
        {"0x0X" + k, true},               // each prefix is removed once, in this order
        {"0X0x" + k, false},
        {"\" " + k + "\"", false},  // white space inside the quotes stays
        {k.substr(0, 62), false},
        {k + "00", false},
        {std::string(64, '0'), false},
        {std::string{kOrder}, false},
        {orderPlusOne, false},
        {std::string(64, 'f'), false},
        {k.substr(0, 63) + "g", false},
        {"0x " + k.substr(1), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto key = privFromHex(c.text);
        if (c.ok) {
            ASSERT_TRUE(key) << key.error().text;
            // Encoding the bytes again compares the value, not the spelling, so the upper-case
            // text is expected to give the same lower-case digits.
            EXPECT_EQ(hex::encode(key->bytes.bytes()), kKey);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().text, "key file is not a 32-byte hex private key");
        }
    }
}

class Shred : public ::testing::Test {
protected:
    std::string path(const char* name) const { return scratch_ / name; }
    static std::string slurp(const std::string& p) { return test::readFile(p); }
    test::ScratchDir scratch_{"shred"};
};

TEST_F(Shred, ZeroesTheTargetOfALinkAndRemovesTheLink) {
    std::ofstream(path("target")) << kKey;
    std::filesystem::create_symlink(path("target"), path("link"));
    ASSERT_TRUE(shred(path("link")));
    // symlink_status looks at the link itself; a check that followed it would see the target,
    // which still exists.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("link"))));
    // The target keeps its length: 64 digits have become 64 zero bytes.
    EXPECT_EQ(slurp(path("target")), std::string(kKey.size(), '\0'));
    // A path that is not there counts as already removed.
    EXPECT_TRUE(shred(path("missing")));
}

}  // namespace
}  // namespace tarn::keystore
