/*
 * Hashes a list of byte strings into one 32-byte digest. Both entry points feed a single Sponge,
 * which XORs the bytes into a 200-byte state and runs keccakF1600 each time 136 of them have gone
 * in; finish then pads, permutes once more and reads out the first four lanes. Part boundaries
 * leave no trace, so {"ab", "c"} and {"abc"} give the same digest. A Sponge is good for one
 * digest, because finish leaves the padded, permuted state behind.
 */
#include "sign/keccak.hpp"

#include <bit>

#include "base/secret.hpp"

namespace tarn::sign {

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};
// Rho rotation offsets and pi lane order, walked as one cycle starting at lane 1.
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Lane 0 is absent because this step neither moves nor rotates it; the last entry, 1, closes the
// cycle.
constexpr std::array<int, 24> kPiLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

using State = std::array<std::uint64_t, 25>;

void keccakF1600(State& a) {
    for (std::uint64_t rc : kRoundConstants) {
        std::uint64_t c[5];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            // (x + 4) % 5 is x - 1 without going negative: for x = 0 this mixes c[4] with c[1]
            // rotated by one. The parities in c must all be taken before the first lane changes.
            const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // Holds the lane just displaced: old lane 1 goes to lane 10 rotated by 1, then old lane 10
        // goes to lane 7 rotated by 3.
        std::uint64_t carry = a[1];
        for (int i = 0; i < 24; ++i) {
            const int lane = kPiLanes[i];
            const std::uint64_t next = a[lane];
            a[lane] = std::rotl(carry, kRotations[i]);
            carry = next;
        }
        for (int y = 0; y < 25; y += 5) {
            // The row is copied first because x = 3 and x = 4 read lanes 0 and 1, which are
            // overwritten by then.
            for (int x = 0; x < 5; ++x) c[x] = a[y + x];
            for (int x = 0; x < 5; ++x) a[y + x] ^= ~c[(x + 1) % 5] & c[(x + 2) % 5];
        }
        a[0] ^= rc;
    }
}

// The legacy Keccak-256 sponge: rate 136 bytes, padding 0x01 ... 0x80 (SHA3-256 uses 0x06).
// The state may have absorbed key material (the keystore MAC), so it is wiped when done.
class Sponge {
public:
    ~Sponge() { wipeBytes(state_.data(), sizeof state_); }

    void absorb(std::string_view data) {
        for (unsigned char byte : data) {
            xorByte(used_, byte);
            // Permuting as soon as the block is full keeps used_ at 0..135, so finish has room for
            // its first padding byte.
            if (++used_ == kRate) {
                keccakF1600(state_);
                used_ = 0;
            }
        }
    }

    Digest finish() {
        xorByte(used_, 0x01);
        // With used_ at 135 both bits meet in one byte, 0x01 ^ 0x80 = 0x81, which is why padding
        // is XORed, not stored.
        xorByte(kRate - 1, 0x80);
        keccakF1600(state_);
        Digest out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
        return out;
    }

private:
    static constexpr std::size_t kRate = 136;

    // Lanes are little-endian: byte i of the state is byte i%8 of lane i/8.
    void xorByte(std::size_t i, std::uint8_t b) { state_[i / 8] ^= std::uint64_t{b} << (8 * (i % 8)); }

    State state_{};
    std::size_t used_ = 0;
};

}  // namespace

Digest Keccak256(std::initializer_list<std::string_view> parts) {
    Sponge sponge;
    for (std::string_view p : parts) sponge.absorb(p);
    return sponge.finish();
}

// The braces select the initializer_list overload; without them this would call itself.
Digest Keccak256(std::string_view data) { return Keccak256({data}); }

}  // namespace tarn::sign
