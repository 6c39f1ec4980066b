/*
 * Checks that a redactor built from a state directory blanks the key and the passphrase wherever
 * they occur in free text, and that shortening such text leaks no part of the key. The fixture
 * writes key.pass into a scratch directory and pairs it with a fixed key, so the passphrase file
 * is what varies between cases. From there the tests cover which secrets get registered, which
 * spellings of them match, and how cleaning and cutting to a size limit combine.
 */
#include "agent/redact.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

constexpr std::string_view kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kKeyUpper = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

sign::PrivateKey testKey() {
    sign::PrivateKey key{Secret(32)};
    // Two hex digits make one byte: i = 0 reads "4c" and stores 76, i = 31 reads the last pair,
    // "18".
    for (std::size_t i = 0; i < 32; ++i)
        key.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(kKeyHex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

class Redact : public ::testing::Test {
protected:
    Redactor withPass(const std::optional<std::string>& pass) const {
        // A test may call this repeatedly on the same directory, so the old file goes first;
        // otherwise nullopt would still find the passphrase of the call before.
        std::filesystem::remove(scratch_ / "key.pass");
        if (pass) test::writeFile(scratch_ / "key.pass", *pass);
        return secretsOf(statedir::Dir(scratch_.path()), testKey());
    }
    test::ScratchDir scratch_{"redact"};
};

TEST_F(Redact, BlanksKeyAndPassphraseInEveryCaseForm) {
    const std::string pass = "pX7-correct-horse-battery";
    const Redactor r = withPass(pass + "\r\n");
    ASSERT_EQ(r.secrets.size(), 2u);
    // The key comes first, as lower-case hex without 0x, then the passphrase without its line
    // ending.
    EXPECT_EQ(r.secrets[0].view(), kKeyHex);
    EXPECT_EQ(r.secrets[1].view(), pass);

    struct Case { std::string in; std::string want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"key " + std::string(kKeyHex), "key [redacted]"},
             {"0x" + std::string(kKeyUpper) + "!", "0x[redacted]!"},
             {std::string(kKeyHex) + std::string(kKeyHex), "[redacted][redacted]"},
             {"pass=" + pass + ";again " + pass, "pass=[redacted];again [redacted]"},
             {"PX7-CORRECT-HORSE-BATTERY px7-correct-horse-battery", "[redacted] [redacted]"},
             {"Px7-Correct-horse-battery", "Px7-Correct-horse-battery"},  // mixed case is not a form
             {"nothing \xFF secret", "nothing \xFF secret"},
             {"", ""}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(r.clean(in), want);
        // Without a redactor the free function hands the text back unchanged.
        EXPECT_EQ(clean(nullptr, in), in);
    }
}

TEST_F(Redact, PassphraseIsRegisteredOnlyFromSixteenBytes) {
    struct Case { std::optional<std::string> file; std::size_t entries; };
    // The length counts after trimming: the second file has 18 bytes but 15 without its spaces and
    // newline, so it adds no entry beside the key.
    for (const auto& [file, entries] : std::initializer_list<Case>{
             {std::nullopt, 1}, {"  123456789012345\n", 1}, {"1234567890123456\n", 2}, {"", 1}}) {
        SCOPED_TRACE(file.value_or("<absent>"));
        const Redactor r = withPass(file);
        EXPECT_EQ(r.secrets.size(), entries);
        EXPECT_EQ(r.clean(std::string(kKeyUpper) + " 1234567890123456"),
                  "[redacted] " + std::string(entries == 2 ? "[redacted]" : "1234567890123456"));
    }
}

TEST_F(Redact, NonAsciiSecretsMatchTheirUnicodeCaseForms) {
    Redactor r;
    // The outer spaces are not part of the secret, since the texts below match without them.
    r.add("  Grüße-Ölberg-Ærø-ΣΟΦΙΑ  ");
    ASSERT_EQ(r.secrets.size(), 1u);
    EXPECT_EQ(r.clean("a grüße-ölberg-ærø-σοφια b GRÜSSE"), "a [redacted] b GRÜSSE");
    // Upper-casing leaves ß as it is, so the form to match is GRÜßE and not GRÜSSE.
    EXPECT_EQ(r.clean("GRÜßE-ÖLBERG-ÆRØ-ΣΟΦΙΑ"), "[redacted]");
}

// Whatever survives the cut holds no digit of the key: a key that straddles the cap is blanked
// whole, also when earlier replacements have shortened the text in front of it.
TEST_F(Redact, CutsOnlyAfterCleaning) {
    const Redactor r = withPass(std::nullopt);
    constexpr std::size_t kCap = 4096;
    // With a 64-digit key this is 4160 bytes, enough to hold the whole of a key that starts at
    // 4095, the last place before the cap, and ends at 4159.
    const std::size_t readable = kCap + r.longestForm();
    ASSERT_EQ(r.longestForm(), kKeyHex.size());
    // Any hex digit left once the markers (the last one possibly cut short) are taken out.
    const auto leaks = [](std::string text) {
        // The marker has hex letters of its own, such as the e, d, a and c of "redacted", so it
        // must go before the search for digits.
        for (std::size_t at; (at = text.find(kRedacted)) != std::string::npos;) text.erase(at, kRedacted.size());
        // Tries the longest cut-off marker first, so that a text ending in "[redac" loses those
        // six characters at once.
        for (std::size_t k = kRedacted.size() - 1; k > 0; --k)
            if (text.ends_with(kRedacted.substr(0, k))) {
                text.resize(text.size() - k);
                break;
            }
        return text.find_first_of("0123456789abcdefABCDEF") != std::string::npos;
    };
    for (const bool earlier : {false, true}) {
        // Moves the key from 4030, where it ends two bytes before the cap, to 4098, where it
        // starts two bytes after it. Odd positions use the upper-case form.
        for (std::size_t at = kCap - kKeyHex.size() - 2; at <= kCap + 2; ++at) {
            SCOPED_TRACE(std::to_string(at) + (earlier ? " after another copy" : ""));
            std::string body(kCap + 200, 'x');
            body.replace(at, kKeyHex.size(), at % 2 ? kKeyUpper : kKeyHex);
            // Blanking this copy shortens the text by 54 bytes (64 digits become a 10-byte
            // marker). The start of a key at 4097 would then slide to 4043, inside the cap,
            // although its last digit lies beyond the readable part.
            if (earlier) body.replace(100, kKeyHex.size(), kKeyHex);
            const std::string got = r.cleanCut(std::string_view(body).substr(0, readable), kCap);
            EXPECT_LE(got.size(), kCap);
            EXPECT_FALSE(leaks(got)) << got.substr(got.size() - 80);
            // What began before the cap, cleaned as a whole; nothing that began after it.
            const std::size_t whole = at < kCap ? std::max(kCap, at + kKeyHex.size()) : kCap;
            EXPECT_EQ(got, r.clean(std::string_view(body).substr(0, whole)).substr(0, kCap));
        }
    }
    EXPECT_EQ(r.cleanCut("short " + std::string(kKeyHex), kCap), "short [redacted]");
    EXPECT_EQ(r.cleanCut(std::string(5000, 'y'), kCap), std::string(kCap, 'y'));
}

}  // namespace
}  // namespace tarn::agent
