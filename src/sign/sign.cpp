#include "sign/sign.hpp"

#include <openssl/rand.h>

namespace tarn::sign {

const secp256k1_context* curve() {
    // Made once and never destroyed: threads may still sign while the process exits.
    static const secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        // Randomisation blinds the signing arithmetic against side channels; without a seed
        // the context still computes correct results.
        std::uint8_t seed[32];
        const bool randomised = RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) == 1;
        (void)randomised;
        wipeBytes(seed, sizeof seed);
        return c;
    }();
    return ctx;
}

}  // namespace tarn::sign
