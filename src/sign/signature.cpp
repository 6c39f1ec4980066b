/*
 * Signs messages with a secp256k1 key and recovers the signer's address from a message and its
 * signature text. Sign and Recover both hash through PersonalHash, so they agree on the digest.
 * The recovery byte sits at opposite ends of the two layouts: Sign builds header, R, S and
 * compactToText moves the header to the end, while Recover takes R, S, V from decodeSig and hands
 * V to the library separately.
 */
#include "sign/signature.hpp"

#include <secp256k1_recovery.h>

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "sign/address.hpp"

namespace tarn::sign {

Digest PersonalHash(std::string_view message) {
    const std::string length = std::to_string(message.size());
    // The literal is split after \x19 because E is a hex digit and would be read as part of the
    // escape. For "hello" the hashed parts are the prefix, "5" and "hello".
    return Keccak256({"\x19" "Ethereum Signed Message:\n", length, message});
}

Result<std::string> compactToText(std::span<const std::uint8_t> compact) {
    if (compact.size() != 65) return fail("sign: compact signature length " + std::to_string(compact.size()));
    std::array<std::uint8_t, 65> rsv;
    std::copy(compact.begin() + 1, compact.end(), rsv.begin());
    // The header becomes V unchanged, so 27 + recovery id ends up as the last byte.
    rsv[64] = compact[0];
    if (rsv[64] < 27) return fail("sign: recovery id " + std::to_string(rsv[64]));
    return "0x" + hex::encode(rsv);
}

Result<std::string> Sign(const PrivateKey* key, std::string_view message) {
    if (key == nullptr) return fail("sign: nil key");
    if (!ValidKey(*key)) return fail("sign: invalid private key");
    if (!curveBlinded()) return fail("sign: signing context is not blinded");
    const Digest digest = PersonalHash(message);
    // A null nonce function means RFC 6979 (HMAC-SHA-256); the library always returns low S.
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(curve(), &sig, digest.data(), key->bytes.data(), nullptr, nullptr))
        return fail("sign: invalid private key");
    std::array<std::uint8_t, 65> compact;  // header, R, S
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(curve(), compact.data() + 1, &recid, &sig);
    compact[0] = static_cast<std::uint8_t>(27 + recid);
    return compactToText(compact);
}

Result<std::array<std::uint8_t, 65>> decodeSig(std::string_view text) {
    text = utf8::trimSpace(text);
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with("0X")) text.remove_prefix(2);
    // 130 digits decode to 65 bytes, which is what lets the copy below fill out exactly.
    if (text.size() != 130) return fail("sign: signature must be 0x + 130 hex chars");
    auto bytes = hex::decode(text);
    if (!bytes) return fail(Error::wrap("sign: signature hex", bytes.error()));
    std::array<std::uint8_t, 65> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Result<std::string> Recover(std::string_view message, std::string_view signatureText) {
    auto rsv = decodeSig(signatureText);
    if (!rsv) return fail(rsv.error());
    const std::uint8_t v = (*rsv)[64];
    // 27 and 28 become 0 and 1, and smaller values stay as they are. So 2 and 29 both give 2 and
    // are refused, with the error showing the V that was passed in.
    const int recid = v >= 27 ? v - 27 : v;
    if (recid > 1) return fail("sign: recovery id " + std::to_string(v));

    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(curve(), &sig, rsv->data(), recid))
        return fail(Error::wrap("sign: recover", Error::msg("signature R or S is not below the curve order")));
    const Digest digest = PersonalHash(message);
    secp256k1_pubkey pub;
    // Success only means that some key fits. Another message usually yields another address, so a
    // caller has to compare the result with the signer it expects.
    if (!secp256k1_ecdsa_recover(curve(), &pub, &sig, digest.data()))
        return fail(Error::wrap("sign: recover", Error::msg("no public key recovers from this signature")));
    return Address(pub);
}

}  // namespace tarn::sign
