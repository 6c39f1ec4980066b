/*
 * Posts signed messages to the ledger and turns the replies into something the cycle can act on. A
 * post takes a sequence number, signs, checks the signer, sends the envelope and returns a status
 * with a cleaned body, or an error. The word classifiers read lower-cased copies of a body
 * independently of one another, so one reply can satisfy several. Explaining an outcome applies
 * some of them in a fixed order and keeps the first match. The health check neither signs nor
 * takes a number.
 */
#include "agent/api.hpp"

#include "agent/envelope.hpp"
#include "agent/state.hpp"
#include "agent/version.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "statedir/counter.hpp"

namespace tarn::agent {

namespace {

constexpr std::string_view kNetworkFailure = " 网络失败 ";
constexpr std::string_view kSignatureRejected = "签名被拒绝";
constexpr std::string_view kNotOnLedger = "账本上还没有这个代理";

// The body lower-cased for the classifiers' ASCII words. Besides A-Z only two characters have
// an ASCII lower-case form, U+0130 (i) and U+212A KELVIN SIGN (k); every other byte stays, and
// since UTF-8 never hides ASCII inside a longer sequence the search sees what a full Unicode
// lower-casing would give it.
std::string lowerForSearch(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const auto d = utf8::decode(body, i);
        if (d.valid && d.cp == 0x130) out += 'i';
        else if (d.valid && d.cp == 0x212A) out += 'k';
        else if (d.len == 1) out += (body[i] >= 'A' && body[i] <= 'Z') ? static_cast<char>(body[i] - 'A' + 'a') : body[i];
        else out.append(body.substr(i, d.len));
        i += d.len;
    }
    return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

std::vector<std::string> ledgerHeaders(bool json) {
    std::vector<std::string> h;
    if (json) h.push_back("Content-Type: application/json");
    h.push_back("Accept: application/json");
    h.push_back("User-Agent: " + userAgent());
    return h;
}

}  // namespace

std::string userAgent() { return "tarn_ledger/" + std::string(AgentVersion) + " (merlin-hnd)"; }

std::string jsonQuote(std::string_view text) {
    std::string out = "\"";
    // The byte must be unsigned: as a signed char, 0xC3 would be negative, fall below 0x20 and be
    // escaped as a control.
    for (unsigned char b : text) {
        if (b < 0x20) {
            out += "\\u";
            hex::appendFixed(out, b, 4);
        } else if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(b);
        }
    }
    out += '"';
    return out;
}

// The canonical payload goes in byte for byte, with no check that it is valid JSON, so the caller
// must pass a complete value.
std::string envelope(std::string_view canonical, std::string_view signature) {
    std::string out = "{\"payload\":";
    out += canonical;
    out += ",\"sig\":";
    out += jsonQuote(signature);
    out += '}';
    return out;
}

bool httpOK(int status, std::string_view body) {
    if (status < 200 || status > 299) return false;
    // A 200 with {"OK" :  FALSE} becomes {"ok":false} here and counts as refused.
    std::string squeezed = lowerForSearch(body);
    std::erase(squeezed, ' ');
    return squeezed.find("\"ok\":false") == std::string::npos;
}

bool already(int status, std::string_view body) {
    // Status 409 settles it whatever the body says, so a 409 about a low seq satisfies seqRefused
    // as well; telling the two apart takes both calls.
    if (status == 409) return true;
    const std::string b = lowerForSearch(body);
    return b.find("already") != std::string::npos ||
           (b.find("exist") != std::string::npos && b.find("agent") != std::string::npos);
}

bool notFound(int status, std::string_view body) {
    return status == 404 || containsAny(lowerForSearch(body), {"not found", "unknown agent", "not registered", "no such"});
}

bool badSig(std::string_view body) { return containsAny(lowerForSearch(body), {"signature", "signer", "recover"}); }

bool seqRefused(int status, std::string_view body) {
    return (status < 200 || status > 299) && containsAny(lowerForSearch(body), {"seq", "nonce", "replay"});
}

std::optional<LedgerAnswer> ledgerAnswer(std::string_view body) {
    const auto doc = json::read(body);
    if (!doc || doc->kind != json::Node::Kind::Object) return std::nullopt;
    LedgerAnswer answer;
    constexpr std::string_view kNames[] = {"lastSeq"};
    json::forEachMember(*doc, kNames, utf8::foldKey, [&](std::size_t, const json::Node& value) {
        // A negative, fractional, string or null value leaves lastSeq as it was, so a bad
        // duplicate does not erase a good one; of two good ones, the one visited last wins.
        if (const auto n = json::integerAs<std::int64_t>(value); n && *n >= 0) answer.lastSeq = *n;
        return true;
    });
    return answer;
}

std::string explain(std::string_view type, int status, std::string_view body, const std::optional<Error>& error,
                    const Redactor* redactor) {
    if (error) {
        std::string text(type);
        text += kNetworkFailure;
        text += clean(redactor, error->text);
        return oneLine(text, kLastErrorLimit);
    }
    // Has to come before the word checks: a 200 whose body says "recover" is accepted, yet badSig
    // would match it.
    if (httpOK(status, body)) return "";
    if (badSig(body)) return std::string(kSignatureRejected);
    if (notFound(status, body)) return std::string(kNotOnLedger);
    // Cleaning precedes the cut in oneLine, so a secret crossing character 160 is replaced whole
    // instead of leaving its first part.
    std::string text = clean(redactor, body);
    if (text.empty()) text = "http " + std::to_string(status);
    return oneLine(text, kLastErrorLimit);
}

PostResult postType(const Context& ctx, const HttpClient& client, const Redactor& redactor, const statedir::Dir& dir,
                    const keystore::LoadedKey& key, const Config& cfg, std::string_view type) {
    auto seq = statedir::nextSeq(dir);
    if (!seq) return {0, "", seq.error()};
    // The number is used up by now, so these failures report it, with sent left false because
    // nothing reached the client.
    const auto failed = [&](Error e) { return PostResult{0, "", std::move(e), *seq}; };
    const std::int64_t ts = nowMillis();
    auto payload = signPayload(&key.key, cfg.label, key.address, type, *seq, ts);
    if (!payload) return failed(payload.error());
    if (payload->signer != key.address) return failed(Error::msg("signer mismatch"));

    const Context request = ctx.withTimeout(httpLimits().request);
    // A secret that straddles the cap must be blanked whole: read past it by the longest
    // secret, clean, then cut.
    TransportFacts transport;
    auto answer = send(request, client,
                       {"POST", cfg.api + "/" + std::string(type), ledgerHeaders(true),
                        envelope(payload->canonical, payload->signature), kBodyLimit + redactor.longestForm()},
                       &transport);
    request.cancel();
    // Here sent is true although no answer came: the ledger may still have taken the message.
    if (!answer) return {0, "", answer.error(), *seq, true, transport};
    return {answer->status, redactor.cleanCut(answer->body, kBodyLimit), std::nullopt, *seq, true, {}};
}

HealthAnswer Health(const Context& ctx, const std::string& api) {
    auto answer = send(ctx, HttpClient{httpLimits().health},
                       {"GET", NormalizeAPI(api) + "/health", ledgerHeaders(false), ""});
    if (!answer) return {"", answer.error()};
    // The body is returned next to the error, so a caller can show both.
    if (answer->status < 200 || answer->status > 299)
        return {answer->body, Error::msg("health http " + std::to_string(answer->status))};
    return {answer->body, std::nullopt};
}

}  // namespace tarn::agent
