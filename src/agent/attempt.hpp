#pragma once
// attempt.json: what the agent last tried and how it ended, for the web page. The class of a
// failure is decided from facts (libcurl's result, the HTTP answer and the classifiers), never
// from the wording of an error.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/api.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

struct Attempt {
    std::string address;        // the identity the record belongs to; the previous record's when the
                                // key could not be loaded, "" when there was none
    std::string type;           // "register", "heartbeat", "cycle", or "" before a daemon's first cycle
    std::int64_t atMs = 0;      // when the attempt ended
    bool ok = false;            // the heartbeat was accepted
    std::int32_t http = 0;      // the answer's HTTP status, 0 when none came
    std::string failure;        // the member "class": "" when ok, else one of the classes below
    std::string error;          // the one-line explanation, at most 160 code points; "" when ok
    std::int64_t lastOkMs = 0;  // the last accepted heartbeat of this identity
    std::int64_t startedMs = 0; // when the running daemon started; 0 for a single run
    std::int64_t nextMs = 0;    // when the daemon wakes for its next cycle; 0 for a single run and once it stopped
    std::int64_t seq = 0;       // the sequence number the recorded post took; 0 when it took none
    std::int64_t ledgerSeq = 0; // the number the ledger said it last accepted ("lastSeq" of its JSON
                                // answer to a post it refused); 0 when it did not say
    std::string zone;           // the router's UTC offset when the record was written ("+0800"): the
                                // log's local times are in it
    bool operator==(const Attempt&) const = default;
};

// The classes, by the first rule that holds: a post that failed before anything was sent and a
// cycle that failed (configuration, key, publishing) are local; without an answer, the transport's
// fault (http.hpp: proxy, tls, network); with one, signature, url (a registration the ledger's
// address does not know: the configured URL is wrong), not-registered, sequence, ledger. The
// answer's words count only when the ledger itself spoke (ledgerAnswer) under a status below 500;
// a 404 counts by its status alone.
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kNotRegistered = "not-registered";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kLedger = "ledger";

// The class of a request that got no answer, from what libcurl made of it: local, proxy, tls or
// network (http.hpp's faultOf).
std::string_view transportClass(const TransportFacts& facts);

// The class of one post of `type` ("register" or "heartbeat"): "" when the ledger accepted it
// (httpOK), else a class above.
std::string_view postClass(std::string_view type, const PostResult& r);

// The record in dir's attempt.json; the zero record when it is missing or not JSON, zero fields
// where a member has the wrong type. Members match in any letter case; a repeated member takes
// its last value. Never fails.
Attempt loadAttempt(const statedir::Dir& dir);
// The exact file: indented JSON as status.json is written (< > & escaped), final line feed.
std::string encodeAttempt(const Attempt& a);
// Writes dir/attempt.json (0644), then the public copy beside the public status copy
// (statedir::attemptCopyPath; 0644, missing parents made 0755) when publicStatus is set. The public copy is the web page's only source, so it is written also when
// the state directory refuses the record; the first failure is returned (atomicWrite's and
// mkdirAll's errors).
Status saveAttempt(const statedir::Dir& dir, std::string_view publicStatus, const Attempt& a);

}  // namespace tarn::agent
