#include "agent/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

// Trust stores of the systems the agent meets: Debian/Ubuntu and Asuswrt-Merlin, Entware on
// routers, Fedora/RHEL, openSUSE, OpenELEC, CentOS/RHEL 7, Alpine/OpenWrt.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/rom/etc/ssl/certs/ca-certificates.crt",
    "/opt/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envAny(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

// What one transfer has seen of the answers in its redirect chain.
struct Transfer {
    const Context* ctx = nullptr;
    long code = 0;             // status of the latest answer's header block
    bool headersDone = false;  // that block has ended
    bool location = false;     // it named a Location
    std::string date;          // its Date header
    std::string body;          // the latest answer's body, capped
    std::size_t limit = kBodyLimit;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        const auto sp = line.find(' ');
        t->code = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        t->headersDone = false;
        t->location = false;
        t->date.clear();
        t->body.clear();
    } else if (line == "\r\n" || line == "\n") {
        t->headersDone = t->code >= 200;  // a 1xx block is followed by the real one
    } else if (utf8::asciiLower(line.substr(0, std::min<size_t>(line.size(), 9))) == "location:") {
        t->location = true;
    } else if (utf8::asciiLower(line.substr(0, std::min<size_t>(line.size(), 5))) == "date:") {
        t->date = std::string(utf8::trimSpace(line.substr(5)));
    }
    return size * n;
}

// Keeps the first `limit` bytes and stops the transfer there: the rest is never read.
size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t len = size * n;
    const size_t room = t->limit - t->body.size();
    if (len <= room) {
        t->body.append(data, len);
        return len;
    }
    t->body.append(data, room);
    return 0;  // aborts with CURLE_WRITE_ERROR, which send() does not count as a failure
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(p)->ctx->done() ? 1 : 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string schemeOf(std::string_view url) {
    const auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : utf8::asciiLower(url.substr(0, colon));
}

// The host of a URL as libcurl connects to it: an IPv6 literal without its brackets; empty when
// the URL does not parse.
std::string hostOf(const std::string& url) {
    CurlUrl u{curl_url(), &curl_url_cleanup};
    char* host = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    std::string out{host ? host : ""};
    curl_free(host);
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// libcurl's range check of an IPv4 host against one NO_PROXY entry "a.b.c.d[/bits]".
bool inRange4(const std::string& host, std::string_view entry) {
    if (entry.size() >= 128) return false;  // libcurl's buffer: such an entry never matches
    std::string network{entry};
    unsigned bits = 0;
    if (const auto slash = network.find('/'); slash != std::string::npos) {
        bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
        network.resize(slash);
    }
    if (bits > 32) return false;
    in_addr address{}, check{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1 || ::inet_pton(AF_INET, network.c_str(), &check) != 1)
        return false;
    if (bits == 0 || bits == 32) return address.s_addr == check.s_addr;
    const std::uint32_t mask = 0xffffffffu << (32 - bits);
    return ((ntohl(address.s_addr) ^ ntohl(check.s_addr)) & mask) == 0;
}

bool isTlsCode(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR: case CURLE_SSL_ENGINE_NOTFOUND: case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED: case CURLE_SSL_ENGINE_INITFAILED: case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: case CURLE_SSL_CRL_BADFILE: case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_INVALIDCERTSTATUS: case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// Whether ctx ended by cancellation rather than by its deadline.
bool cancelledBefore(const Context& ctx) {
    const auto d = ctx.deadline();
    return ctx.done() && !(d && Context::Clock::now() >= *d);
}

}  // namespace

HttpLimits& httpLimits() {
    static HttpLimits limits;
    return limits;
}

std::string proxyFor(std::string_view scheme) {
    if (scheme == "https") return envAny({"HTTPS_PROXY", "https_proxy"});
    if (scheme != "http") return {};
    if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) return envAny({"http_proxy"});
    return envAny({"HTTP_PROXY", "http_proxy"});
}

std::string noProxy() { return envAny({"NO_PROXY", "no_proxy"}); }

bool noProxyFor(std::string_view host, std::string_view list) {
    if (host.empty() || list.empty()) return false;
    if (list == "*") return true;
    const std::string name{host};
    const bool ipv4 = [&] {
        in_addr a{};
        return ::inet_pton(AF_INET, name.c_str(), &a) == 1;
    }();
    std::string_view bare = host;
    if (!ipv4 && bare.back() == '.') bare.remove_suffix(1);  // a trailing dot of the host is ignored
    std::size_t p = 0;
    while (p < list.size()) {
        while (p < list.size() && isBlank(list[p])) ++p;
        const std::size_t start = p;
        while (p < list.size() && !isBlank(list[p]) && list[p] != ',') ++p;
        std::string_view entry = list.substr(start, p - start);
        if (!entry.empty()) {
            if (ipv4) {
                if (inRange4(name, entry)) return true;
            } else {
                if (entry.back() == '.') entry.remove_suffix(1);
                if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
                if (entry.size() == bare.size() && utf8::asciiLower(entry) == utf8::asciiLower(bare)) return true;
                if (entry.size() < bare.size() && bare[bare.size() - entry.size() - 1] == '.' &&
                    utf8::asciiLower(entry) == utf8::asciiLower(bare.substr(bare.size() - entry.size())))
                    return true;
            }
        }
        while (p < list.size() && isBlank(list[p])) ++p;
        if (p < list.size() && list[p] != ',') continue;  // entries separated by blanks only
        while (p < list.size() && list[p] == ',') ++p;
    }
    return false;
}

Fault faultOf(const TransportFacts& facts) {
    if (!facts.built) return Fault::Local;
    if (facts.cancelled) return Fault::Network;
    const auto code = static_cast<CURLcode>(facts.curlCode);
    if (code == CURLE_COULDNT_RESOLVE_PROXY) return Fault::Proxy;
    if (facts.viaProxy) {
        // Through a tunnel nothing reaches the ledger before the proxy answers CONNECT with 2xx.
        if (facts.tunnel && facts.connectCode / 100 != 2) return Fault::Proxy;
        // Without one, every connection goes to the proxy.
        const bool timedOut = facts.ended || code == CURLE_OPERATION_TIMEDOUT;
        if (facts.connects == 0 && (code == CURLE_COULDNT_CONNECT || timedOut)) return Fault::Proxy;
    }
    if (!isTlsCode(code)) return Fault::Network;
    // A reset in the middle of the handshake is a middlebox or a broken path cutting the
    // connection (often by the server name it saw), not a certificate or the clock.
    if (facts.osErrno == ECONNRESET || facts.osErrno == EPIPE)
        return facts.viaProxy && facts.tunnel && facts.connectCode / 100 == 2 ? Fault::Proxy : Fault::Network;
    return Fault::Tls;
}

std::string caDir() { return envAny({"SSL_CERT_DIR"}); }

std::string caFile() {
    // A named bundle that does not exist is passed over when a directory of certificates is
    // given: the certificates that do exist are used, as if the file had not been named.
    if (std::string f = envAny({"SSL_CERT_FILE"}); !f.empty() && (files::exists(f) || !isDirectory(caDir())))
        return f;
    for (const char* f : kBundles)
        if (files::exists(f)) return f;
    return {};
}

namespace {

// What every transfer takes from the environment: the proxy for the URL's scheme, NO_PROXY and
// the trust anchors.
struct Environment {
    std::string proxy, noproxy, ca, certDir;
};

Environment environmentFor(const std::string& url) {
    return {proxyFor(schemeOf(url)), noProxy(), caFile(), caDir()};
}

// The settings every transfer shares: http and https only, no signals, a fresh connection
// closed after use, the proxy and the trust anchors as the environment gives them.
void applyCommon(CURL* c, const std::string& url, const Environment& env, char* errbuf, long timeoutMs) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    // A fresh connection, closed after use: libcurl re-sends a request silently when a reused
    // connection turns out dead, which would post a used sequence number twice.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // An empty proxy also keeps libcurl from reading variables of its own choosing.
    curl_easy_setopt(c, CURLOPT_PROXY, env.proxy.c_str());
    if (!env.noproxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, env.noproxy.c_str());
    if (!env.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, env.ca.c_str());
    if (!env.certDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, env.certDir.c_str());
}

// What libcurl knows of a transfer that got no answer.
void collectFacts(CURL* c, CURLcode rc, const std::string& requested, const Environment& env, TransportFacts& seen) {
    seen.curlCode = rc;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &seen.connectCode);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &seen.connects);
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &seen.osErrno);
    // The proxy string applies to every URL of the chain; NO_PROXY decides per host.
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string url = effective ? effective : requested;
    seen.viaProxy = !env.proxy.empty() && !noProxyFor(hostOf(url), env.noproxy);
    seen.tunnel = seen.viaProxy && schemeOf(url) == "https";
}

// libcurl's own words for a failure, and what is known of the trust anchors it missed.
std::string reasonOf(CURLcode rc, const char* errbuf, const Environment& env) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_SSL_CACERT_BADFILE && !env.ca.empty() && !files::exists(env.ca))
        reason += " (SSL_CERT_FILE " + env.ca + " does not exist, and SSL_CERT_DIR names no directory)";
    return reason;
}

}  // namespace

Result<HttpAnswer> send(const Context& ctx, const HttpClient& client, const HttpRequest& req,
                        TransportFacts* facts) {
    TransportFacts seen;
    const std::string verb = req.method == "POST" ? "Post" : "Get";
    auto failure = [&](const std::string& reason) {
        if (facts) *facts = seen;
        return std::unexpected(Error::msg(verb + " \"" + req.url + "\": " + reason));
    };
    const auto ended = [&] {
        seen.ended = ctx.done();
        seen.cancelled = cancelledBefore(ctx);
        return ctx.err();
    };
    if (auto e = ended()) return failure(e->text);

    globalInit();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        seen.built = false;
        return failure("cannot make a curl handle");
    }

    // The time-out is whichever ends first: the client's own or the caller's deadline.
    auto timeout = client.timeout;
    bool ctxBound = false;
    if (auto d = ctx.deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
        if (left < timeout) {
            timeout = std::max(left, std::chrono::milliseconds(1));
            ctxBound = true;
        }
    }

    Transfer t;
    t.ctx = &ctx;
    t.limit = req.bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlList headers(nullptr, &curl_slist_free_all);
    for (const auto& h : req.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));  // the body goes out at once

    CURL* c = curl.get();
    const Environment env = environmentFor(req.url);
    applyCommon(c, req.url, env, errbuf, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's own "200 Connection established" must never pass for the ledger's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects: at most 10, http and https only; 301/302/303 turn a POST into a GET without
    // body, 307/308 repeat the POST with its body.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!req.verify) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // An answer arrived when its header block ended and it is not a redirect that was being
    // followed; whatever went wrong after that only shortened the body.
    const bool answered = rc == CURLE_OK || (t.headersDone && !(t.code >= 300 && t.code < 400 && t.location));
    if (answered) {
        long code = t.code;
        if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        return HttpAnswer{static_cast<int>(code), std::move(t.body), std::move(t.date)};
    }
    collectFacts(c, rc, req.url, env, seen);
    if (auto e = ended()) return failure(e->text);
    if (rc == CURLE_OPERATION_TIMEDOUT && ctxBound) {
        seen.ended = true;
        return failure("context deadline exceeded");
    }
    return failure(reasonOf(rc, errbuf, env));
}

Status reach(const Context& ctx, std::chrono::milliseconds timeout, const std::string& url, Reach how,
             TransportFacts* facts) {
    TransportFacts seen;
    auto failure = [&](const std::string& reason) {
        if (facts) *facts = seen;
        return std::unexpected(Error::msg("Connect \"" + url + "\": " + reason));
    };
    if (auto e = ctx.err()) {
        seen.ended = true;
        seen.cancelled = cancelledBefore(ctx);
        return failure(e->text);
    }
    globalInit();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        seen.built = false;
        return failure("cannot make a curl handle");
    }
    CURL* c = curl.get();
    const Environment env = environmentFor(url);
    // Only the connection: an https URL read as http goes no further than TCP, or than the
    // proxy's CONNECT, which an https URL always asks for.
    std::string target = url;
    if (how == Reach::Connect && schemeOf(url) == "https") {
        const std::string host = hostOf(url);
        CurlUrl u{curl_url(), &curl_url_cleanup};
        char* port = nullptr;
        long number = 443;
        if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
            number = std::strtol(port, nullptr, 10);
        }
        curl_free(port);
        target = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(number) + "/";
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    applyCommon(c, target, env, errbuf, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    if (how == Reach::Connect && schemeOf(url) == "https") curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    collectFacts(c, rc, url, env, seen);
    seen.tunnel = seen.viaProxy && schemeOf(url) == "https";  // the tunnel asked for, whatever URL stood in
    if (auto e = ctx.err()) {
        seen.ended = true;
        seen.cancelled = cancelledBefore(ctx);
        return failure(e->text);
    }
    return failure(reasonOf(rc, errbuf, env));
}

}  // namespace tarn::agent
