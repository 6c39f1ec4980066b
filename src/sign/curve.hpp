#pragma once
// libsecp256k1 behind one context, and the private key it works with.
#include <secp256k1.h>

#include "base/secret.hpp"

namespace tarn::sign {

// A secp256k1 private key: 32 big-endian bytes, non-zero and below the group order.
// Wiped when it goes out of scope.
struct PrivateKey {
    Secret bytes;  // always 32 bytes
};

// One context for the process; libsecp256k1 contexts are safe to share for signing and
// recovery. Never null: a context that cannot be made ends the process, as libsecp256k1's own
// allocation failure would.
const secp256k1_context* curve();
// Whether curve() is randomised (blinded against side channels); signing refuses it otherwise.
bool curveBlinded();

// Whether the key is 32 bytes holding a scalar in 1 .. group order - 1.
bool ValidKey(const PrivateKey& key);

}  // namespace tarn::sign
