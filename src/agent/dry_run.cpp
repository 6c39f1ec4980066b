/*
 * Goes through the steps of a real post up to the signature and returns the result as a map
 * instead of sending it. The type is checked first, then the configuration and the key are loaded
 * under the shared key lock, and signPayload does the signing.
 */
#include "agent/dry_run.hpp"

#include "agent/config_file.hpp"
#include "agent/envelope.hpp"
#include "base/clock.hpp"
#include "keystore/keydir.hpp"
#include "statedir/counter.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

Result<canon::Map> DryRun(const statedir::Dir& dir, const std::string& type) {
    if (type != "register" && type != "heartbeat") return fail("type must be register or heartbeat");

    // Stays in scope to the end, so the key cannot be released from the lock while it is in use.
    auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    if (!keys) return fail(keys.error().error);
    auto cfg = LoadConfig(dir);
    if (!cfg) return fail(cfg.error());
    auto loaded = keystore::Load(dir);  // the key wipes itself on every way out
    if (!loaded) return fail(loaded.error());

    // The number the next real post would take; nothing is locked or stored.
    const std::int64_t seq = statedir::seqAfter(statedir::readSeq(dir));
    const std::int64_t ts = nowMillis();
    auto sig = signPayload(&loaded->key, cfg->label, loaded->address, type, seq, ts);
    if (!sig) return fail(sig.error());
    // signPayload reports the recovered signer without judging it, so a key that does not match
    // its stored address is caught here.
    if (sig->signer != loaded->address)
        return fail("recovered " + sig->signer + ", key is " + loaded->address);

    return canon::Map{
        {"ok", true},
        {"posted", false},
        {"type", type},
        {"agent", loaded->address},
        {"recovered", sig->signer},
        {"messagePrefix", std::string{kMessagePrefix}},
        {"canonical", sig->canonical},
        {"sig", sig->signature},
        {"seq", seq},
        {"ts", ts},
        {"chainId", kChainId},
        {"v", kPayloadVersion},
    };
}

}  // namespace tarn::agent
