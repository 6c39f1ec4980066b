/*
 * Checks the way to the ledger in six steps and encodes the outcome as JSON. CheckConnection first
 * loads the configuration and turns its API URL into a Route, which the later steps read by
 * reference. Checker runs the steps one after another, records each and reports progress. The
 * clock step depends on the configuration but blocks nothing, while dns, connect, tls and health
 * form a chain in which one failure skips the rest. encodeStep and encodeCheck turn the recorded
 * steps into text.
 */
#include "agent/check.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/api.hpp"
#include "agent/attempt.hpp"
#include "agent/config_file.hpp"
#include "agent/http.hpp"
#include "agent/state.hpp"
#include "base/clock.hpp"
#include "base/json_string.hpp"
#include "base/net_address.hpp"
#include "base/utf8.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each network step has its own limit and none inherits time left over by another, so together
// they may take 8 + 10 + 10 + 10 + 15 = 53 seconds.
constexpr auto kResolveTime = 10s;
constexpr auto kConnectTime = 10s;
constexpr auto kHandshakeTime = 10s;
constexpr auto kHealthTime = 15s;
constexpr auto kDateTime = 8s;
// A clock before 2025 was never set: this program did not exist then.
constexpr std::int64_t kClockFloorMs = 1735689600000;
// Beyond this the router's clock and the ledger's disagree for real, not by network delay.
constexpr std::int64_t kClockSlackMs = 5 * 60 * 1000;
// Applied by Checker::run to every detail, so a step may put a whole answer body or error text in
// without measuring it.
constexpr std::size_t kDetailLimit = 160;

// Used as the failure class; the step that returns it happens to have the same name.
constexpr std::string_view kClock = "clock";

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string out{text ? text : ""};
    curl_free(text);
    return out;
}

// Where the check goes: the ledger's host, and the proxy in between when one is used for it.
struct Route {
    std::string api;
    std::string scheme, host, port;
    std::string proxy;      // "" when the ledger is reached directly
    std::string proxyHost;  // the proxy's name or address
    std::string proxyShown; // scheme://host:port, without user or password
};

// A URL that libcurl cannot parse leaves scheme, host and port empty. No error is returned from
// here: the dns step finds the empty host and reports it.
Route routeOf(const std::string& api) {
    Route r;
    r.api = api;
    CurlUrl u{curl_url(), &curl_url_cleanup};
    if (u && curl_url_set(u.get(), CURLUPART_URL, api.c_str(), 0) == CURLUE_OK) {
        r.scheme = utf8::asciiLower(urlPart(u.get(), CURLUPART_SCHEME).value_or(""));
        r.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
        r.port = urlPart(u.get(), CURLUPART_PORT).value_or("");
    }
    // libcurl gives an IPv6 host with its brackets, while parseIP and getaddrinfo take the bare
    // address: "[::1]" becomes "::1".
    if (r.host.size() >= 2 && r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
    const std::string proxy = proxyFor(r.scheme);
    // Needs the scheme and the unbracketed host from above: the scheme picks the proxy, the host
    // decides whether it is bypassed.
    if (proxy.empty() || noProxyFor(r.host, noProxy())) return r;
    // Set before the proxy is parsed, so a proxy that cannot be parsed still counts as one and the
    // dns step fails with the proxy class.
    r.proxy = proxy;
    const std::string withScheme = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    CurlUrl p{curl_url(), &curl_url_cleanup};
    if (p && curl_url_set(p.get(), CURLUPART_URL, withScheme.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        r.proxyHost = urlPart(p.get(), CURLUPART_HOST).value_or("");
        // Put together from scheme, host and port alone, because this text ends up in step details
        // and r.proxy may carry a password.
        r.proxyShown = urlPart(p.get(), CURLUPART_SCHEME).value_or("http") + "://" + r.proxyHost;
        if (auto port = urlPart(p.get(), CURLUPART_PORT)) r.proxyShown += ":" + *port;
    }
    if (r.proxyHost.size() >= 2 && r.proxyHost.front() == '[') r.proxyHost = r.proxyHost.substr(1, r.proxyHost.size() - 2);
    return r;
}

// The addresses of a name, within `limit`: getaddrinfo runs on a thread of its own, left behind
// when it takes longer (it ends with the command).
Result<std::vector<std::string>> resolve(const std::string& name, std::chrono::milliseconds limit) {
    // Owned jointly by the caller and the thread. After a timeout the caller returns while the
    // thread still writes here, so this must not live on the caller's stack.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        std::vector<std::string> addresses;
    };
    auto shared = std::make_shared<Shared>();
    try {
        // Both captures are copies: the reference `name` may be gone by the time a slow lookup
        // ends.
        std::thread([shared, name] {
            addrinfo hints{};
            // Asking for one socket type avoids an entry per type for each address; repeats that
            // remain are dropped below.
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
            std::vector<std::string> addresses;
            // `found` is only read when rc is 0. The hints leave the family open, so an entry is
            // IPv4 or else taken as IPv6.
            for (const addrinfo* a = found; rc == 0 && a; a = a->ai_next) {
                char text[INET6_ADDRSTRLEN] = {0};
                const void* bytes = a->ai_family == AF_INET
                                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
                if (::inet_ntop(a->ai_family, bytes, text, sizeof text) &&
                    std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                    addresses.emplace_back(text);
            }
            if (found) ::freeaddrinfo(found);
            // Locked only once the lookup is over. Holding the mutex during getaddrinfo would keep
            // the waiting caller from returning at its limit.
            const std::lock_guard lock(shared->mu);
            shared->rc = rc;
            shared->addresses = std::move(addresses);
            shared->done = true;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot start another thread; that becomes an ordinary
        // failure of the lookup.
        return fail(Error::sys("pthread_create", "", e.code().value()));
    }
    std::unique_lock lock(shared->mu);
    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; }))
        return fail("no answer from the resolver within " + std::to_string(limit.count() / 1000) + " s");
    if (shared->rc != 0) return fail(std::string(::gai_strerror(shared->rc)));
    if (shared->addresses.empty()) return fail("no address");
    return shared->addresses;
}

// An HTTP Date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds; nullopt for any other text.
std::optional<std::int64_t> httpDateMs(const std::string& text) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {0};
    std::tm t{};
    // The weekday is skipped and not counted, hence six fields. The example above gives day 6,
    // "Nov" and 1994, then tm_mon 10 and tm_year 94, and in the end 784111777000.
    if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT", &t.tm_mday, month, &t.tm_year, &t.tm_hour,
                    &t.tm_min, &t.tm_sec) != 6)
        return std::nullopt;
    t.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string_view(month) == kMonths[i]) t.tm_mon = i;
    if (t.tm_mon < 0) return std::nullopt;
    t.tm_year -= 1900;
    // timegm reads the fields as UTC; mktime would shift them by the router's time zone.
    const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&t));
    return seconds * 1000;
}

std::string localStamp(std::int64_t ms) {
    return localTime(ms, "%Y/%m/%d %H:%M:%S %z");
}

// The size of a time difference, without its sign. The unit changes at two minutes, two hours and
// two days, and divisions round down: 119,999 ms is "119 s", 120,000 ms is "2 min" and 400,000 ms
// is "6 min".
std::string span(std::int64_t ms) {
    ms = ms < 0 ? -ms : ms;
    if (ms < 120'000) return std::to_string(ms / 1000) + " s";
    if (ms < 7'200'000) return std::to_string(ms / 60'000) + " min";
    if (ms < 172'800'000) return std::to_string(ms / 3'600'000) + " h";
    return std::to_string(ms / 86'400'000) + " days";
}

// Runs the steps, each recorded as it ends.
class Checker {
public:
    // Keeps references only, so the context and the callback must outlive the Checker.
    Checker(const Context& ctx, const CheckProgress& progress) : ctx_(ctx), progress_(progress) {}

    const std::vector<CheckStep>& steps() const { return steps_; }

    // Runs one step unless an earlier one it depends on failed; its result is what `body` returns
    // (a class, "" for passed) and the detail it leaves.
    void run(std::string_view name, bool skip, const std::function<std::string(std::string&)>& body) {
        CheckStep s;
        s.step = std::string(name);
        const auto began = Clock::now();
        if (skip) {
            s.result = "skipped";
        } else {
            // The body writes its explanation straight into the step and returns the class; an
            // empty class is what makes the step "ok".
            s.failure = body(s.detail);
            s.result = s.failure.empty() ? "ok" : "failed";
        }
        s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        s.detail = oneLine(s.detail, kDetailLimit);
        steps_.push_back(std::move(s));
        // Called on the same thread after the time was taken, so a slow callback delays the next
        // step but does not count in this one's ms. An empty callback is allowed.
        if (progress_) progress_(steps_);
    }
    // True for a skipped step too, which carries a failure down the chain: dns fails, connect is
    // skipped, so tls and health are skipped as well. A step that has not run also counts as
    // failed.
    bool failed(std::string_view name) const {
        for (const CheckStep& s : steps_)
            if (s.step == name) return s.result != "ok";
        return true;
    }
    const Context& ctx() const { return ctx_; }

private:
    const Context& ctx_;
    const CheckProgress& progress_;
    std::vector<CheckStep> steps_;
};

std::string viaText(const Route& r) { return r.proxy.empty() ? "" : " through the proxy " + r.proxyShown; }

}  // namespace

std::vector<CheckStep> CheckConnection(const Context& ctx, const statedir::Dir& dir, const CheckProgress& progress) {
    Checker check(ctx, progress);
    Route route;

    check.run("config", false, [&](std::string& detail) -> std::string {
        // Held in a local of this step, so the lock spans LoadConfig but not the slow network
        // steps that follow.
        const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
        if (!keys) {
            detail = keys.error().error.text;
            return std::string(kLocal);
        }
        auto cfg = LoadConfig(dir);
        if (!cfg) {
            detail = cfg.error().text;
            return std::string(kLocal);
        }
        route = routeOf(cfg->api);
        detail = cfg->api + viaText(route);
        return "";
    });
    const bool noConfig = check.failed("config");

    check.run("clock", noConfig, [&](std::string& detail) -> std::string {
        const std::int64_t now = nowMillis();
        // Tested before asking the ledger, since a clock that was never set can be told without
        // any network.
        if (now < kClockFloorMs) {
            detail = "the router's clock reads " + localStamp(now) + ": it was never set";
            return std::string(kClock);
        }
        // The ledger's Date, even over a certificate this clock would refuse: only a time is read.
        const Context probe = check.ctx().withTimeout(kDateTime);
        HttpRequest req{"GET", NormalizeAPI(route.api) + "/health", {"Accept: application/json", "User-Agent: " + userAgent()}, ""};
        req.verify = false;
        const auto answer = send(probe, HttpClient{kDateTime}, req);
        probe.cancel();
        // Without a date there is nothing to compare, and the step passes: an unreachable ledger
        // is for the later steps to name, not a fault of the clock.
        const auto ledgerMs = answer ? httpDateMs(answer->date) : std::nullopt;
        if (!ledgerMs) {
            detail = localStamp(now) + "; not compared with the ledger's clock (" +
                     (answer ? std::string("its answer had no date") : std::string("no answer")) + ")";
            return "";
        }
        // Positive when the router is ahead. Six minutes ahead is 360,000, above the slack of
        // 300,000, and fails as "6 min ahead of"; exactly five minutes still passes.
        const std::int64_t off = now - *ledgerMs;
        if (off > kClockSlackMs || off < -kClockSlackMs) {
            detail = "the router's clock (" + localStamp(now) + ") is " + span(off) + (off > 0 ? " ahead of" : " behind") +
                     " the ledger's (" + answer->date + ")";
            return std::string(kClock);
        }
        detail = localStamp(now) + ", " + span(off) + " from the ledger's clock";
        return "";
    });

    check.run("dns", noConfig, [&](std::string& detail) -> std::string {
        // With a proxy only the proxy's name is looked up here, and a failure is then put down to
        // the proxy instead of the network.
        const bool proxied = !route.proxy.empty();
        const std::string name = proxied ? route.proxyHost : route.host;
        const std::string_view failure = proxied ? kProxy : kNetwork;
        if (name.empty()) {
            detail = "no host in " + (proxied ? route.proxyShown : route.api);
            return std::string(failure);
        }
        if (net::parseIP(name)) {
            detail = name + " is an address: nothing to resolve";
            return "";
        }
        auto addresses = resolve(name, kResolveTime);
        if (!addresses) {
            detail = (proxied ? "the proxy's name " : "") + name + ": " + addresses.error().text;
            return std::string(failure);
        }
        detail = name + ": ";
        for (std::size_t i = 0; i < addresses->size() && i < 4; ++i) detail += (i ? ", " : "") + (*addresses)[i];
        return "";
    });

    // Reaching the ledger as far as MODE goes, within LIMIT: the failure's class, with its text in
    // detail, or nothing when it got there.
    const auto unreached = [&](Reach mode, auto limit, std::string& detail) -> std::optional<std::string> {
        // reach fills in the facts, from which transportClass derives the class when it fails.
        TransportFacts facts;
        const Context step = check.ctx().withTimeout(limit);
        const Status done = reach(step, limit, route.api, mode, &facts);
        step.cancel();
        if (done) return std::nullopt;
        detail = done.error().text;
        return std::string(transportClass(facts));
    };

    check.run("connect", check.failed("dns"), [&](std::string& detail) -> std::string {
        if (auto failure = unreached(Reach::Connect, kConnectTime, detail)) return *failure;
        detail = route.host + ":" + route.port + viaText(route);
        return "";
    });

    check.run("tls", check.failed("connect"), [&](std::string& detail) -> std::string {
        // Passes instead of being skipped, because a skipped tls step would make the health step
        // skip too.
        if (route.scheme != "https") {
            detail = "plain http to " + route.host + ": no TLS";
            return "";
        }
        if (auto failure = unreached(Reach::Handshake, kHandshakeTime, detail)) return *failure;
        detail = "the certificate of " + route.host + " is valid and trusted";
        return "";
    });

    check.run("health", check.failed("tls"), [&](std::string& detail) -> std::string {
        TransportFacts facts;
        const Context step = check.ctx().withTimeout(kHealthTime);
        // Unlike the clock step, this request does not turn certificate verification off.
        const auto answer = send(step, HttpClient{kHealthTime},
                                 {"GET", NormalizeAPI(route.api) + "/health", {"Accept: application/json", "User-Agent: " + userAgent()}, ""},
                                 &facts);
        step.cancel();
        if (!answer) {
            detail = answer.error().text;
            return std::string(transportClass(facts));
        }
        detail = "HTTP " + std::to_string(answer->status) + (answer->body.empty() ? "" : ": " + answer->body);
        if (answer->status >= 200 && answer->status <= 299) return "";
        // Any HTTP status means the transport worked, so the class now tells what answered: 404
        // points to a wrong URL, any other status outside 200 to 299, such as 503, to the ledger.
        return std::string(answer->status == 404 ? kUrl : kLedger);
    });
    return check.steps();
}

// The field `failure` goes out under the key "class". Every string is escaped, since a detail can
// hold text received from the ledger.
std::string encodeStep(const CheckStep& s) {
    const auto text = [](std::string_view v) { return json::quote(v, json::Html::Escape); };
    return "{\"step\":" + text(s.step) + ",\"result\":" + text(s.result) + ",\"class\":" + text(s.failure) +
           ",\"detail\":" + text(s.detail) + ",\"ms\":" + std::to_string(s.ms) + "}";
}

std::string encodeCheck(std::int64_t startedMs, const std::vector<CheckStep>& steps, bool done) {
    std::string out = "{\"startedMs\":" + std::to_string(startedMs) + ",\"done\":" + (done ? "true" : "false") +
                      ",\"steps\":[";
    // The line feed comes before each step, so every step stands on a line of its own and an empty
    // list gives "steps":[] with nothing inside.
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? ",\n" : "\n") + encodeStep(steps[i]);
    out += "]}\n";
    return out;
}

}  // namespace tarn::agent
