#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "sign/keccak.hpp"

namespace tarn::sign {
namespace {

// Bytes 0, 1, 2, ... so that a misplaced byte inside a lane changes the digest.
std::string counting(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
    return s;
}

std::string hexOf(const Digest& d) { return hex::encode(d); }

// Reference digests from an independent implementation (testdata/make_vectors.mjs).
TEST(Keccak256, KnownDigests) {
    struct Case { std::string in; std::string_view want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             // Legacy Keccak, not SHA3-256 (which gives a7ffc6f8... for the empty input).
             {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
             {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
             // One byte short of the rate: both padding bits land in the same byte.
             {counting(135), "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
             {counting(136), "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
             {counting(137), "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
             {counting(272), "fdf2ec49e749960d3c8521a0219af8d03e30e2b3bf19bd16150ee0eaf133d66e"},
         }) {
        SCOPED_TRACE(in.size());
        EXPECT_EQ(hexOf(Keccak256(in)), want);
    }
}

TEST(Keccak256, PartsHashAsTheirConcatenation) {
    const std::string all = counting(272);
    const Digest whole = Keccak256(all);
    for (std::size_t cut : {0u, 1u, 135u, 136u, 137u, 271u, 272u}) {
        SCOPED_TRACE(cut);
        const std::string_view v = all;
        EXPECT_EQ(Keccak256({v.substr(0, cut), v.substr(cut)}), whole);
        EXPECT_EQ(Keccak256({v.substr(0, cut / 2), "", v.substr(cut / 2, cut - cut / 2), v.substr(cut)}), whole);
    }
}

}  // namespace
}  // namespace tarn::sign
