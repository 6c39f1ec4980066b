#include "agent/cycle.hpp"

#include "agent/api.hpp"
#include "agent/attempt.hpp"
#include "agent/config_file.hpp"
#include "agent/history.hpp"
#include "agent/redact.hpp"
#include "agent/state.hpp"
#include "base/clock.hpp"
#include "keystore/keydir.hpp"
#include "statedir/counter.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

// The counter after a post: the number it took, or what the file holds when it took none.
std::int64_t seqAfterPost(const PostResult& r, const statedir::Dir& dir) {
    return r.seq != 0 ? r.seq : statedir::readSeq(dir);
}

// What the record needs to know of a cycle beyond its result.
struct Tried {
    Attempt attempt;            // the last post; type "" when none was made
    std::int64_t acceptedMs = 0;  // when a heartbeat was accepted, 0 when none was
    std::string publicStatus;   // the configuration's public status path, once it was read
    bool configRead = false;
};

void recordPost(Tried& tried, std::string_view type, const PostResult& r, std::int64_t atMs, const Persisted& st) {
    const std::string_view failure = postClass(type, r);
    tried.attempt.type = std::string{type};
    tried.attempt.atMs = atMs;
    tried.attempt.ok = failure.empty();
    tried.attempt.http = r.status;
    tried.attempt.failure = std::string{failure};
    tried.attempt.error = st.lastError;
    tried.attempt.seq = r.seq;
    const auto said = failure.empty() || r.error ? std::nullopt : ledgerAnswer(r.body);
    tried.attempt.ledgerSeq = said ? said->lastSeq : 0;
}

Status runCycle(const Context& ctx, const statedir::KeyLock& keys, Logger* logger, Tried& tried) {
    const statedir::Dir& dir = keys.dir();
    auto cfg = LoadConfig(dir);
    if (!cfg) return std::unexpected(cfg.error());
    tried.publicStatus = cfg->publicStatus;
    tried.configRead = true;
    // The key's bytes are wiped when `loaded` goes out of scope, on every way out.
    auto loaded = keystore::Load(dir);
    if (!loaded) return std::unexpected(loaded.error());
    tried.attempt.address = loaded->address;
    const Redactor redactor = secretsOf(dir, loaded->key);
    Persisted st = loadState(dir);
    const HttpClient client{httpLimits().client};
    const auto post = [&](std::string_view type) { return postType(ctx, client, redactor, dir, *loaded, *cfg, type); };

    if (!st.registered || st.registeredLabel != cfg->label) {
        const PostResult r = post("register");
        st.lastHTTP = r.status;
        st.lastError = explain("register", r.status, r.body, r.error, &redactor);
        st.seq = seqAfterPost(r, dir);
        recordPost(tried, "register", r, nowMillis(), st);
        if (httpOK(r.status, r.body) || already(r.status, r.body)) {
            st.registered = true;
            st.registeredLabel = cfg->label;
            logLine(logger, "register http=" + std::to_string(r.status) + " seq=" + std::to_string(st.seq));
        } else {
            logLine(logger, "register http=" + std::to_string(r.status) + " " + st.lastError);
        }
    }

    if (st.registered) {
        const PostResult r = post("heartbeat");
        st.lastHTTP = r.status;
        st.lastHeartbeatMs = nowMillis();
        st.seq = seqAfterPost(r, dir);
        if (httpOK(r.status, r.body)) {
            st.lastOK = true;
            st.lastError.clear();
            tried.acceptedMs = st.lastHeartbeatMs;
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " seq=" + std::to_string(st.seq));
        } else {
            st.lastOK = false;
            st.lastError = explain("heartbeat", r.status, r.body, r.error, &redactor);
            if (notFound(r.status, r.body)) st.registered = false;
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " " + st.lastError);
        }
        recordPost(tried, "heartbeat", r, st.lastHeartbeatMs, st);
    } else {
        st.lastOK = false;
    }

    return publish(dir, *cfg, loaded->address, st);
}

}  // namespace

Status cycle(const Context& ctx, const statedir::Dir& dir, Logger* logger, Wake* wake) {
    // Held to the end of the cycle, the record included: a restore never changes the files under
    // it. Without it the cycle fails, but the daemon's timer is still re-armed below.
    const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    Tried tried;
    const Status result = keys ? runCycle(ctx, *keys, logger, tried) : Status(std::unexpected(keys.error().error));
    Attempt& a = tried.attempt;
    if (!result) {
        a.type = "cycle";
        a.atMs = nowMillis();
        a.ok = false;
        a.http = 0;
        a.failure = std::string{kLocal};
        a.error = oneLine(result.error().text, kLastErrorLimit);
    }
    const Attempt previous = loadAttempt(dir);
    // A cycle that could not load the key changes no identity: the record stays the previous
    // one's, with its last accepted heartbeat, until a key says otherwise.
    if (a.address.empty()) a.address = previous.address;
    if (tried.acceptedMs != 0) a.lastOkMs = tried.acceptedMs;
    else if (previous.address == a.address) a.lastOkMs = previous.lastOkMs;
    a.startedMs = wake ? wake->startedMs : 0;
    a.nextMs = wake && wake->rearm ? wake->rearm() : 0;
    a.zone = zoneOffset();
    // A daemon whose configuration can no longer be read goes on publishing where it last did.
    if (wake) {
        if (tried.configRead) wake->publicStatus = tried.publicStatus;
        else tried.publicStatus = wake->publicStatus;
    }
    (void)saveAttempt(dir, tried.publicStatus, a);
    (void)appendHistory(tried.publicStatus, a);
    return result;
}

}  // namespace tarn::agent
