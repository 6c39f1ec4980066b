#pragma once
// The conversation with the ledger: the signed register/heartbeat POST, how the cycle reads an
// answer (the classifiers and the one-line explanation stored as the last error), and the
// unsigned health check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/http.hpp"
#include "agent/redact.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "keystore/keydir.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// "tarn_ledger/1.0.0 (merlin-hnd)"
std::string userAgent();

// The outcome of one post: an answer (status, body, no error) or none (0, "", the error).
struct PostResult {
    int status = 0;
    std::string body;  // at most 4096 bytes, cleaned by the redactor
    std::optional<Error> error;
    std::int64_t seq = 0;  // the sequence number the post took; 0 when it failed before taking one
    // With an error: whether the request went to the HTTP client (what it made of it is in
    // `transport`) or the post failed before (counter, signing, signer check).
    bool sent = false;
    TransportFacts transport{};
};

// Takes the next sequence number (used up whatever happens next), signs a payload of `type`
// with cfg.label and POSTs the envelope {"payload":<canonical>,"sig":"0x..."} to cfg.api +
// "/" + type within a 20-second deadline under ctx. Refuses to send ("signer mismatch") when
// the signature does not recover to key.address.
PostResult postType(const Context& ctx, const HttpClient& client, const Redactor& redactor, const statedir::Dir& dir,
                    const keystore::LoadedKey& key, const Config& cfg, std::string_view type);

// The exact request body the ledger verifies.
std::string envelope(std::string_view canonical, std::string_view signature);

// text as a JSON string literal: control bytes as \u00xx, \" and \\, every other byte as is.
std::string jsonQuote(std::string_view text);

// 2xx and no "ok":false in the body (lower-cased, spaces removed).
bool httpOK(int status, std::string_view body);
// 409, or a body saying "already", or both "exist" and "agent".
bool already(int status, std::string_view body);
// 404, or a body saying "not found", "unknown agent", "not registered" or "no such".
bool notFound(int status, std::string_view body);
// A body mentioning "signature", "signer" or "recover".
bool badSig(std::string_view body);
// The ledger refused the sequence number: a status outside 2xx and a body mentioning "seq",
// "nonce" or "replay".
bool seqRefused(int status, std::string_view body);

// The ledger's own answer: a body that is a JSON object. Words in anything else (a gateway's HTML
// page, a proxy's text) may come from something between the agent and the ledger.
struct LedgerAnswer {
    std::int64_t lastSeq = 0;  // its "lastSeq" member (any letter case) when a non-negative integer
};
std::optional<LedgerAnswer> ledgerAnswer(std::string_view body);

// The last-error text for one request's outcome: one line of at most 160 characters, empty when
// the ledger accepted it.
std::string explain(std::string_view type, int status, std::string_view body, const std::optional<Error>& error,
                    const Redactor* redactor);

// The ledger's answer to GET NormalizeAPI(api) + "/health": its body (at most 4096 bytes), and
// "health http %d" when the status is outside 2xx, or the client's error when none came.
struct HealthAnswer {
    std::string body;
    std::optional<Error> error;
};
HealthAnswer Health(const Context& ctx, const std::string& api);

}  // namespace tarn::agent
