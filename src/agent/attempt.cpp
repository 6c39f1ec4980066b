/*
 * Sorts the outcome of a post into a failure class and keeps the record of the last attempt as
 * JSON. One field table serves both reading and writing, so the two agree on the member names.
 * Saving encodes the record once and gives the same text first to the state directory and then to
 * the public copy.
 */
#include "agent/attempt.hpp"

#include <tuple>

#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

// attempt.json's members, in the order of the file.
constexpr auto kAttemptFields = std::tuple{
    json::field("address", &Attempt::address),     json::field("type", &Attempt::type),
    json::field("atMs", &Attempt::atMs),           json::field("ok", &Attempt::ok),
    json::field("http", &Attempt::http),           json::field("class", &Attempt::failure),
    json::field("error", &Attempt::error),         json::field("lastOkMs", &Attempt::lastOkMs),
    json::field("startedMs", &Attempt::startedMs), json::field("nextMs", &Attempt::nextMs),
    json::field("seq", &Attempt::seq),             json::field("ledgerSeq", &Attempt::ledgerSeq),
    json::field("zone", &Attempt::zone)};

}  // namespace

std::string_view transportClass(const TransportFacts& facts) {
    switch (faultOf(facts)) {
        case Fault::Local: return kLocal;
        case Fault::Proxy: return kProxy;
        case Fault::Tls: return kTls;
        case Fault::Network: return kNetwork;
    }
    return kNetwork;
}

std::string_view postClass(std::string_view type, const PostResult& r) {
    // With an error the status and body are not looked at. When nothing was sent the transport
    // facts are skipped too, so the class is local whatever they hold.
    if (r.error) return r.sent ? transportClass(r.transport) : kLocal;
    if (httpOK(r.status, r.body)) return "";
    // A gateway's error page or a block page may hold any word ("nonce", "signature", "not
    // found"); only the ledger's own answer tells what the ledger refused.
    const bool ledgerSpoke = r.status < 500 && ledgerAnswer(r.body).has_value();
    if (ledgerSpoke && badSig(r.body)) return kSignature;
    // The signature test comes first: a 404 whose JSON complains of the signature is classed
    // signature, while a 404 with any other body ends here.
    if (r.status == 404 || (ledgerSpoke && notFound(r.status, r.body))) return type == "register" ? kUrl : kNotRegistered;
    if (ledgerSpoke && seqRefused(r.status, r.body)) return kSequence;
    return kLedger;
}

Attempt loadAttempt(const statedir::Dir& dir) {
    Attempt a;
    const auto bytes = dir.read(statedir::File::Attempt);
    if (!bytes) return a;
    json::readLenient(*bytes, a, kAttemptFields, utf8::foldKey);
    return a;
}

std::string encodeAttempt(const Attempt& a) { return json::writeRecord(a, kAttemptFields, json::Html::Escape); }

Status saveAttempt(const statedir::Dir& dir, std::string_view publicStatus, const Attempt& a) {
    const std::string text = encodeAttempt(a);
    const Status kept = dir.write(statedir::File::Attempt, text);
    const std::string copy = statedir::attemptCopyPath(publicStatus);
    if (copy.empty()) return kept;
    const Status published = statedir::writePublicCopy(copy, text);
    // The state directory's failure hides one of the public copy, which is returned only when the
    // first write succeeded.
    return kept ? published : kept;
}

}  // namespace tarn::agent
