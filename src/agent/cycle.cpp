#include "agent/cycle.hpp"

#include "agent/api.hpp"
#include "agent/config_file.hpp"
#include "agent/key_lock.hpp"
#include "agent/redact.hpp"
#include "agent/seq.hpp"
#include "agent/state.hpp"
#include "base/clock.hpp"
#include "keystore/keydir.hpp"

namespace tarn::agent {

namespace {

// The counter after a post: the number it took, or what the file holds when it took none.
std::int64_t seqAfterPost(const PostResult& r, const std::string& dir) { return r.seq != 0 ? r.seq : readSeq(dir); }

}  // namespace

Status cycle(const Context& ctx, const std::string& dir, Logger* logger) {
    // Held to the end of the cycle: a restore never changes the files under it.
    auto keys = LockKeys(dir, files::LockMode::Shared);
    if (!keys) return std::unexpected(keys.error());
    auto cfg = LoadConfig(dir);
    if (!cfg) return std::unexpected(cfg.error());
    // The key's bytes are wiped when `loaded` goes out of scope, on every way out.
    auto loaded = keystore::Load(dir);
    if (!loaded) return std::unexpected(loaded.error());
    const Redactor redactor = secretsOf(dir, loaded->key);
    Persisted st = loadState(dir);
    const HttpClient client{httpLimits().client};
    const auto post = [&](std::string_view type) { return postType(ctx, client, redactor, dir, *loaded, *cfg, type); };

    if (!st.registered || st.registeredLabel != cfg->label) {
        const PostResult r = post("register");
        st.lastHTTP = r.status;
        st.lastError = explain("register", r.status, r.body, r.error, &redactor);
        st.seq = seqAfterPost(r, dir);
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
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " seq=" + std::to_string(st.seq));
        } else {
            st.lastOK = false;
            st.lastError = explain("heartbeat", r.status, r.body, r.error, &redactor);
            if (notFound(r.status, r.body)) st.registered = false;
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " " + st.lastError);
        }
    } else {
        st.lastOK = false;
    }

    return publish(dir, *cfg, loaded->address, st);
}

}  // namespace tarn::agent
