/*
 * Checks compress and decompress against each other, then feeds decompress inputs that are
 * damaged, cut, extended or too large. The helpers turn results into ordinary strings, so that a
 * test can slice, splice and flip bytes of a valid stream.
 */
#include "base/gzip.hpp"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarn::gzip {
namespace {

// Only a view: the string behind s has to outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string packed(std::string_view plain) {
    auto out = compress(bytesOf(plain));
    EXPECT_TRUE(out) << out.error().text;
    return std::string(out->view());
}

// The fixed seed gives the same bytes on each run, and bytes this random hardly compress, so the
// packed form stays long enough to cut and damage.
std::string noise(std::size_t n) {
    std::mt19937 rng(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

TEST(Gzip, RoundTripsWithinTheLimitExactly) {
    // The long run of one letter packs to very little, which forces decompress to grow its buffer
    // repeatedly.
    for (const std::string& plain : {std::string(), std::string("key.json"), noise(5000), std::string(262144, 'z')}) {
        const std::string gz = packed(plain);
        // A plain gzip header: magic, deflate, no flags, time 0.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
        auto back = decompress(bytesOf(gz), plain.size());
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(back->view(), plain);
        // For an empty input, size() - 1 would wrap around to a huge limit.
        if (!plain.empty()) {
            auto over = decompress(bytesOf(gz), plain.size() - 1);
            ASSERT_FALSE(over);
            EXPECT_EQ(over.error().kind, Refusal::Kind::TooLarge);
        }
    }
}

TEST(Gzip, RefusesWhatIsNotOneWholeMember) {
    const std::string gz = packed(noise(3000));
    std::string badCrc = gz;
    // The last 8 bytes are the CRC-32 and then the length, 4 bytes each, so the sixth from the end
    // belongs to the CRC.
    badCrc[badCrc.size() - 6] ^= 1;
    std::string badData = gz;
    badData[gz.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        std::string bytes;
        Refusal::Kind kind;
    };
    // "no trailer" drops just those 8 bytes, leaving the compressed data whole. "bomb" is 10 MiB
    // of zeros, far over the limit of 262144 used below; the other gzip rows hold 3000 bytes, so
    // size can't be what refuses them.
    for (const Case& c : {Case{"empty", "", Refusal::Kind::Malformed},
                          Case{"zip", "PK\x03\x04 not a tar.gz", Refusal::Kind::Malformed},
                          Case{"zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), Refusal::Kind::Malformed},
                          Case{"cut short", gz.substr(0, gz.size() / 2), Refusal::Kind::Malformed},
                          Case{"no trailer", gz.substr(0, gz.size() - 8), Refusal::Kind::Malformed},
                          Case{"bytes after it", gz + "garbage", Refusal::Kind::Malformed},
                          Case{"a second member", gz + gz, Refusal::Kind::Malformed},
                          Case{"crc", badCrc, Refusal::Kind::Malformed},
                          Case{"damaged data", badData, Refusal::Kind::Malformed},
                          Case{"bomb", packed(std::string(10 << 20, '\0')), Refusal::Kind::TooLarge}}) {
        SCOPED_TRACE(c.what);
        auto out = decompress(bytesOf(c.bytes), 262144);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind) << out.error().text;
        EXPECT_FALSE(out.error().text.empty());
    }
}

}  // namespace
}  // namespace tarn::gzip
