/*
 * Turns the fields of one post into a signed message. payloadMap sets the members, their canonical
 * text is put behind the fixed prefix, and that one string is both signed and used to recover the
 * signer.
 */
#include "agent/envelope.hpp"

#include "agent/version.hpp"
#include "canon/canonical.hpp"
#include "sign/signature.hpp"

namespace tarn::agent {

canon::Map payloadMap(std::string_view label, std::string_view address, std::string_view type, std::int64_t seq,
                      std::int64_t ts) {
    // The address goes in twice, here as usdcWallet and below as agent, so both always agree.
    canon::Map body{
        {"label", std::string{label}},
        {"platform", std::string{kPlatform}},
        {"role", std::string{kRole}},
        {"src", std::string{kSource}},
        {"usdcWallet", std::string{address}},
        {"version", std::string{AgentVersion}},
    };
    return canon::Map{
        {"agent", std::string{address}},
        {"body", std::move(body)},
        {"chainId", kChainId},
        {"seq", seq},
        {"ts", ts},
        {"type", std::string{type}},
        {"v", kPayloadVersion},
    };
}

Result<Signed> signPayload(const sign::PrivateKey* key, std::string_view label, std::string_view address,
                           std::string_view type, std::int64_t seq, std::int64_t ts) {
    auto canonical = canon::Canonical(payloadMap(label, address, type, seq, ts));
    if (!canonical) return fail(canonical.error());

    std::string message{kMessagePrefix};
    message += *canonical;
    auto signature = sign::Sign(key, message);
    if (!signature) return fail(signature.error());
    // Must use the very message that was signed: recovering from other text yields a different
    // address or an error.
    auto signer = sign::Recover(message, *signature);
    if (!signer) return fail(signer.error());
    return Signed{std::move(*canonical), std::move(*signature), std::move(*signer)};
}

}  // namespace tarn::agent
