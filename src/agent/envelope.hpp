#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "canon/value.hpp"
#include "sign/curve.hpp"

namespace tarn::agent {

// Every signed message is this prefix followed directly by the canonical payload text.
inline constexpr std::string_view kMessagePrefix = "TARN Agent Ledger v1\n";
inline constexpr std::int64_t kChainId = 5680;
inline constexpr std::int64_t kPayloadVersion = 1;

inline constexpr std::string_view kPlatform = "merlin-hnd";
inline constexpr std::string_view kRole = "router";
inline constexpr std::string_view kSource = "tarn_ledger";

struct Signed {
    std::string canonical;  // the payload text the ledger verifies
    std::string signature;  // "0x" + 130 lower-case hex digits
    std::string signer;     // address recovered from the signature; callers compare it
};

// The payload map of one post: seven members, the body holding the label and the address.
canon::Map payloadMap(std::string_view label, std::string_view address, std::string_view type, std::int64_t seq,
                      std::int64_t ts);

// Builds the payload, signs kMessagePrefix + its canonical text and recovers the signer.
// Neither the label, the type nor the signer is checked here. Writes nothing. A null key
// fails with "sign: nil key".
Result<Signed> signPayload(const sign::PrivateKey* key, std::string_view label, std::string_view address,
                           std::string_view type, std::int64_t seq, std::int64_t ts);

}  // namespace tarn::agent
