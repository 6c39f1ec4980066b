#include "sign/curve.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace tarn::sign {

namespace {

struct Curve {
    secp256k1_context* ctx = nullptr;
    bool blinded = false;
};

// Made once and never destroyed: threads may still sign while the process exits.
const Curve& theCurve() {
    static const Curve made = [] {
        Curve c;
        c.ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (c.ctx == nullptr) {
            std::fputs("sign: cannot create the secp256k1 context\n", stderr);
            std::abort();
        }
        // Randomisation blinds the signing arithmetic against side channels. Its result is
        // kept: an unblinded context still verifies and recovers, but Sign refuses it.
        std::uint8_t seed[32];
        c.blinded = RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c.ctx, seed) == 1;
        wipeBytes(seed, sizeof seed);
        return c;
    }();
    return made;
}

}  // namespace

const secp256k1_context* curve() { return theCurve().ctx; }

bool curveBlinded() { return theCurve().blinded; }

bool ValidKey(const PrivateKey& key) {
    return key.bytes.size() == 32 && secp256k1_ec_seckey_verify(curve(), key.bytes.data()) == 1;
}

}  // namespace tarn::sign
