#include "agent/envelope.hpp"

#include <chrono>

#include "agent/version.hpp"
#include "canon/canonical.hpp"

namespace tarn::agent {

canon::Map payloadMap(const Config& cfg, std::string_view address, std::string_view type, std::int64_t seq,
                      std::int64_t ts) {
    canon::Map body{
        {"label", cfg.Label},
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

Result<Signed> signPayload(const sign::PrivateKey* key, const Config& cfg, std::string_view address,
                           std::string_view type, std::int64_t seq, std::int64_t ts) {
    auto canonical = canon::Canonical(payloadMap(cfg, address, type, seq, ts));
    if (!canonical) return fail(canonical.error());

    std::string message{kMessagePrefix};
    message += *canonical;
    auto signature = sign::Sign(key, message);
    if (!signature) return fail(signature.error());
    auto signer = sign::Recover(message, *signature);
    if (!signer) return fail(signer.error());
    return Signed{std::move(*canonical), std::move(*signature), std::move(*signer)};
}

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarn::agent
