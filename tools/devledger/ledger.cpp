/*
 * Answers ledger requests from memory and lets tests bend those answers. handle() sends paths
 * under "/_" to control(), which queues rules, empties state or lists what was recorded; for other
 * requests it takes the first matching rule, verifies the envelope of a register or heartbeat
 * post, and lets either the rule or ledgerAnswer() make the answer. Each of these requests is then
 * recorded with its status and verification result, even when a rule replaced or dropped the
 * answer. One mutex guards the rules, the registry, the sequence numbers and the record, and
 * ledgerAnswer() and requestsJson() rely on their caller holding it.
 */
#include "ledger.hpp"

#include <zlib.h>

#include <chrono>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "canon/canonical.hpp"
#include "sign/signature.hpp"

namespace tarn::devledger {

namespace {

using nlohmann::json;

// Put in front of the payload before the signer is recovered, so a signature over the bare payload
// does not pass.
constexpr std::string_view kPrefix = "TARN Agent Ledger v1\n";
constexpr std::string_view kEnvelopeHead = R"({"payload":)";
constexpr std::string_view kSigHead = R"(,"sig":")";

std::string jsonAnswer(bool ok, std::string_view error = {}) {
    json j{{"ok", ok}};
    if (!error.empty()) j["error"] = error;
    return j.dump();
}

Answer reply(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Recursive; the first element that cannot be converted ends the whole conversion with its error.
Result<canon::Value> toValue(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return canon::Value(nullptr);
        case json::value_t::boolean: return canon::Value(j.get<bool>());
        case json::value_t::string: return canon::Value(j.get<std::string>());
        case json::value_t::number_integer: return canon::Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // The parser gives non-negative integers as unsigned, while the value built here takes
            // an int64: 9223372036854775807 passes, 9223372036854775808 is refused instead of
            // turning negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("number out of range");
            return canon::Value(static_cast<std::int64_t>(u));
        }
        case json::value_t::number_float: return canon::Value(j.get<double>());
        case json::value_t::array: {
            canon::List list;
            for (const auto& e : j) {
                auto v = toValue(e);
                if (!v) return v;
                list.push_back(std::move(*v));
            }
            return canon::Value(std::move(list));
        }
        case json::value_t::object: {
            canon::Map map;
            for (const auto& [k, e] : j.items()) {
                auto v = toValue(e);
                if (!v) return v;
                map.emplace(k, std::move(*v));
            }
            return canon::Value(std::move(map));
        }
        default: return fail("unsupported json value");
    }
}

bool lowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string gzipped(std::string_view in) {
    z_stream z{};
    // 15 + 16 asks zlib for the largest window and a gzip wrapper, to match the Content-Encoding
    // header that handle() adds.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, because deflate() is called once with Z_FINISH and everything must
    // fit; total_out then cuts the string to what was written.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Pairs in an array rather than an object, so repeated header names and their order survive.
json headersJson(const std::vector<Header>& headers) {
    json list = json::array();
    for (const auto& h : headers) list.push_back(json::array({h.name, h.value}));
    return list;
}

// The request with the first digit of its signature changed.
Request tampered(Request req) {
    const auto sig = req.body.rfind(kSigHead);
    // The 2 skips "0x", so the envelope keeps its form and is refused at signer recovery, not at
    // the format check. Without a signature the position stays npos, which is past the end of the
    // body, and the request is left unchanged.
    const std::size_t at = sig == std::string::npos ? std::string::npos : sig + kSigHead.size() + 2;
    if (at < req.body.size()) req.body[at] = req.body[at] == '0' ? '1' : '0';
    return req;
}

// Missing keys take the defaults given here; a value of the wrong type, such as a string for
// times, makes the json library throw and comes back as a failure.
Result<Rule> ruleFrom(const json& j) {
    try {
        Rule r;
        r.segment = j.value("path", std::string());
        // Requests are matched by their last segment, so a rule for "/moved/register" is stored as
        // "register"; "/" becomes empty and fits any segment.
        if (!r.segment.empty() && r.segment.front() == '/') r.segment = lastSegment(r.segment);
        r.times = j.value("times", 1);
        if (j.contains("status")) r.status = j.at("status").get<int>();
        r.body = j.value("body", std::string());
        r.repeat = j.value("repeat", 1);
        r.delayMs = j.value("delayMs", std::int64_t{0});
        r.gzip = j.value("gzip", false);
        if (j.contains("redirect")) r.redirect = j.at("redirect").get<int>();
        r.location = j.value("location", std::string());
        r.drop = j.value("drop", false);
        r.tamper = j.value("tamper", false);
        r.date = j.value("date", std::string());
        return r;
    } catch (const json::exception& e) {
        return fail(std::string("bad rule: ") + e.what());
    }
}

}  // namespace

// Trailing slashes are dropped first: "/register/" gives "register", and a path of slashes alone
// gives an empty string.
std::string lastSegment(const std::string& path) {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Result<Envelope> verify(const Request& req) {
    const std::string_view body = req.body;
    // The last match is taken because the payload may itself hold a "sig" key, while the
    // envelope's own signature comes at the very end.
    const auto sigAt = body.rfind(kSigHead);
    // The last test keeps the length subtraction below from wrapping when the signature text
    // starts inside the envelope head.
    if (!body.starts_with(kEnvelopeHead) || sigAt == std::string_view::npos || sigAt < kEnvelopeHead.size())
        return fail("envelope is not {\"payload\":...,\"sig\":\"0x...\"}");
    const std::string_view payload = body.substr(kEnvelopeHead.size(), sigAt - kEnvelopeHead.size());
    const std::string_view sigPart = body.substr(sigAt + kSigHead.size());
    // "0x" and 130 digits make 132 characters, the closing quote and brace 2 more. The size is
    // tested first so that substr stays in range.
    if (sigPart.size() != 132 + 2 || !sigPart.ends_with("\"}") || !sigPart.starts_with("0x") ||
        !lowerHex(sigPart.substr(2, 130)))
        return fail("envelope sig is not \"0x\" and 130 lower-case hex digits");
    const std::string_view sig = sigPart.substr(0, 132);

    json parsed;
    try {
        parsed = json::parse(payload);
    } catch (const json::exception&) {
        return fail("payload is not json");
    }
    auto value = toValue(parsed);
    auto canonical = value ? canon::Canonical(*value) : Result<std::string>(std::unexpected(value.error()));
    // Any text other than the one Canonical() writes for the value is refused, including a payload
    // with a repeated key, which parsing has already merged. A value that could not be converted
    // ends here too.
    if (!canonical || *canonical != payload) return fail("payload is not canonical");

    Envelope env;
    try {
        env.agent = parsed.at("agent").get<std::string>();
        env.type = parsed.at("type").get<std::string>();
        env.seq = parsed.at("seq").get<std::int64_t>();
        env.label = parsed.at("body").at("label").get<std::string>();
    } catch (const json::exception&) {
        return fail("payload lacks agent, type, seq or body.label");
    }
    if (env.type != lastSegment(req.path)) return fail("payload type " + env.type + " posted to " + req.path);

    std::string message(kPrefix);
    message += payload;
    auto signer = sign::Recover(message, sig);
    // ledgerAnswer() tells this error from the others by its first word, so the text must keep
    // starting with "signature".
    if (!signer || *signer != env.agent) return fail("signature does not recover to agent");
    return env;
}

Answer Ledger::handle(const Request& req) {
    // control() takes the lock itself, and a std::mutex must not be locked twice by one thread, so
    // this comes before the lock below.
    if (req.path.starts_with("/_")) return control(req);

    const std::string segment = lastSegment(req.path);
    const bool post = req.method == "POST" && (segment == "register" || segment == "heartbeat");

    std::lock_guard lock(mu_);
    std::optional<Rule> rule;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->segment.empty() && it->segment != segment) continue;
        // Copied before the countdown, since erasing destroys the queued rule. With times 2, the
        // first request leaves 1 and the second leaves 0 and removes it. Stopping at the first fit
        // makes later rules for the same segment wait their turn.
        rule = *it;
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        break;
    }
    // Stays in place for requests that are not register or heartbeat posts; ledgerAnswer() settles
    // those before it looks at env, so this text shows up only as the recorded note.
    Result<Envelope> env = fail("not a ledger post");
    if (post && rule && rule->tamper) env = verify(tampered(req));
    else if (post) env = verify(req);

    Answer a;
    // Drop wins over redirect, and redirect over status. None of the three reaches ledgerAnswer(),
    // so no sequence number is used up: after a rule answers 503, the same envelope can be sent
    // again without counting as a replay.
    if (rule && rule->drop) {
        a.drop = true;
        a.status = 0;
    } else if (rule && rule->redirect) {
        a = reply(*rule->redirect, "");
        a.headers.push_back({"Location", rule->location});
    } else if (rule && rule->status) {
        a = reply(*rule->status, "");
        for (int i = 0; i < rule->repeat; ++i) a.body += rule->body;
        a.headers.push_back({"Content-Type", "application/json"});
    } else {
        a = ledgerAnswer(req, env);
    }
    if (rule) {
        // The wait is only handed on in the answer; nothing sleeps here while the lock is held.
        a.delayMs = rule->delayMs;
        a.gzip = rule->gzip;
        if (!rule->date.empty()) a.headers.push_back({"Date", rule->date});
    }
    if (a.gzip) {
        // Done after the body is complete, so it covers a repeated rule body as well as a normal
        // answer.
        a.body = gzipped(a.body);
        a.headers.push_back({"Content-Encoding", "gzip"});
    }
    // Stores the request as it arrived, not the tampered copy, so a test can see the body that was
    // sent beside the failed verification.
    recorded_.push_back({req, a.status, env.has_value(), env ? std::string() : env.error().text});
    return a;
}

// The ledger proper; called with mu_ held.
Answer Ledger::ledgerAnswer(const Request& req, const Result<Envelope>& env) {
    const std::string segment = lastSegment(req.path);
    Answer a;
    if (segment == "health" && req.method == "GET") {
        a = reply(200, json{{"ok", true}, {"service", "tarn-devledger"}, {"agents", registered_.size()}}.dump());
    } else if (segment != "register" && segment != "heartbeat") {
        a = reply(404, jsonAnswer(false, "no such endpoint"));
    } else if (req.method != "POST") {
        a = reply(405, jsonAnswer(false, "method not allowed"));
    } else if (!env) {
        // A failed or mismatched signer recovery gives 401; a malformed envelope or payload gives
        // 400.
        a = reply(env.error().text.starts_with("signature") ? 401 : 400, jsonAnswer(false, env.error().text));
    } else if (auto last = lastSeq_.find(env->agent); last != lastSeq_.end() && env->seq <= last->second) {
        // A repeated or older number is a replay: refused as a conflict with what was accepted.
        a = reply(409, nlohmann::ordered_json{{"ok", false},
                                              {"error", "seq " + std::to_string(env->seq) + " is not above " +
                                                            std::to_string(last->second)},
                                              {"lastSeq", last->second}}
                           .dump());
    } else {
        // Set before the registration checks, so a request refused below uses up its number too:
        // an unknown agent's heartbeat with seq 5 gets 404, and its register must then carry 6 or
        // more.
        lastSeq_[env->agent] = env->seq;
        const bool known = registered_.contains(env->agent);
        if (segment == "register" && known) {
            a = reply(409, jsonAnswer(false, "agent already registered"));
        } else if (segment == "register") {
            registered_[env->agent] = env->label;
            a = reply(200, jsonAnswer(true));
        } else if (!known) {
            a = reply(404, jsonAnswer(false, "unknown agent"));
        } else {
            registered_[env->agent] = env->label;
            a = reply(200, jsonAnswer(true));
        }
    }
    a.headers.push_back({"Content-Type", "application/json"});
    return a;
}

// GET /_requests: every recorded request as JSON. DELETE /_requests: forget them.
// POST /_control: {"rules":[...]} appends rules, {"clear":true} drops pending ones,
// {"forget":true} empties the registry.
Answer Ledger::control(const Request& req) {
    std::lock_guard lock(mu_);
    if (req.path == "/_requests" && req.method == "GET") return reply(200, requestsJson());
    if (req.path == "/_requests" && req.method == "DELETE") {
        recorded_.clear();
        return reply(200, jsonAnswer(true));
    }
    if (req.path != "/_control" || req.method != "POST") return reply(404, jsonAnswer(false, "no such endpoint"));
    try {
        const json j = json::parse(req.body);
        // Clearing comes before appending, so one post can replace all pending rules.
        if (j.value("clear", false)) rules_.clear();
        if (j.value("forget", false)) {
            registered_.clear();
            // The numbers go with the registry; otherwise an agent that starts again from a low
            // seq would be refused as a replay.
            lastSeq_.clear();
        }
        for (const auto& r : j.value("rules", json::array())) {
            auto rule = ruleFrom(r);
            if (!rule) return reply(400, jsonAnswer(false, rule.error().text));
            rules_.push_back(std::move(*rule));
        }
    } catch (const json::exception& e) {
        return reply(400, jsonAnswer(false, e.what()));
    }
    return reply(200, jsonAnswer(true));
}

// Reads recorded_ without locking, since control() already holds mu_; the list keeps the order in
// which handle() recorded the requests.
std::string Ledger::requestsJson() {
    json list = json::array();
    for (const auto& r : recorded_) {
        list.push_back({{"method", r.request.method},
                        {"path", r.request.path},
                        {"headers", headersJson(r.request.headers)},
                        {"body", r.request.body},
                        {"status", r.status},
                        {"verified", r.verified},
                        {"note", r.note}});
    }
    // Bodies are whatever clients sent; keep invalid bytes from failing the dump.
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarn::devledger
