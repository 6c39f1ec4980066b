#include "agent/cycle.hpp"

#include "agent/api.hpp"
#include "agent/config.hpp"
#include "agent/envelope.hpp"
#include "agent/redact.hpp"
#include "agent/seq.hpp"
#include "agent/state.hpp"
#include "keystore/keydir.hpp"

namespace tarn::agent {

Status cycle(const Context& ctx, const std::string& dir, Logger* logger) {
    auto cfg = LoadConfig(dir);
    if (!cfg) return std::unexpected(cfg.error());
    // The key's bytes are wiped when `loaded` goes out of scope, on every way out.
    auto loaded = keystore::Load(dir);
    if (!loaded) return std::unexpected(loaded.error());
    const Redactor redactor = secretsOf(dir, loaded->key);
    persisted st = loadState(dir);
    const HttpClient client{httpLimits().client};
    const auto post = [&](std::string_view type) {
        return postType(ctx, client, &redactor, dir, &loaded->key, *cfg, loaded->address, type);
    };

    if (!st.Registered || st.RegisteredLabel != cfg->Label) {
        const PostResult r = post("register");
        st.LastHTTP = r.status;
        st.LastError = explain("register", r.status, r.body, r.error, &redactor);
        st.Seq = readSeq(dir);
        if (httpOK(r.status, r.body) || already(r.status, r.body)) {
            st.Registered = true;
            st.RegisteredLabel = cfg->Label;
            logLine(logger, "register http=" + std::to_string(r.status) + " seq=" + std::to_string(st.Seq));
        } else {
            logLine(logger, "register http=" + std::to_string(r.status) + " " + st.LastError);
        }
    }

    if (st.Registered) {
        const PostResult r = post("heartbeat");
        st.LastHTTP = r.status;
        st.LastHeartbeatMs = nowMillis();
        st.Seq = readSeq(dir);
        if (httpOK(r.status, r.body)) {
            st.LastOK = true;
            st.LastError.clear();
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " seq=" + std::to_string(st.Seq));
        } else {
            st.LastOK = false;
            st.LastError = explain("heartbeat", r.status, r.body, r.error, &redactor);
            if (notFound(r.status, r.body)) st.Registered = false;
            logLine(logger, "heartbeat http=" + std::to_string(r.status) + " " + st.LastError);
        }
    } else {
        st.LastOK = false;
    }

    return publish(dir, *cfg, loaded->address, st);
}

}  // namespace tarn::agent
