#include "agent/http.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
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
        t->body.clear();
    } else if (line == "\r\n" || line == "\n") {
        t->headersDone = t->code >= 200;  // a 1xx block is followed by the real one
    } else if (utf8::asciiLower(line.substr(0, std::min<size_t>(line.size(), 9))) == "location:") {
        t->location = true;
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

Result<HttpAnswer> send(const Context& ctx, const HttpClient& client, const HttpRequest& req) {
    const std::string verb = req.method == "POST" ? "Post" : "Get";
    auto failure = [&](const std::string& reason) {
        return std::unexpected(Error::msg(verb + " \"" + req.url + "\": " + reason));
    };
    if (auto e = ctx.err()) return failure(e->text);

    globalInit();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return failure("cannot make a curl handle");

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
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A fresh connection, closed after use: libcurl re-sends a request silently when a reused
    // connection turns out dead, which would post a used sequence number twice.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // A proxy's own "200 Connection established" must never pass for the ledger's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // Redirects: at most 10, http and https only; 301/302/303 turn a POST into a GET without
    // body, 307/308 repeat the POST with its body.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Proxies and trust anchors come from the environment as the user set it; an empty proxy
    // also keeps libcurl from reading variables of its own choosing.
    const std::string proxy = proxyFor(schemeOf(req.url));
    const std::string noproxy = noProxy();
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!noproxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noproxy.c_str());
    const std::string ca = caFile();
    const std::string certDir = caDir();
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    if (!certDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, certDir.c_str());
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
        return HttpAnswer{static_cast<int>(code), std::move(t.body)};
    }
    if (auto e = ctx.err()) return failure(e->text);
    if (rc == CURLE_OPERATION_TIMEDOUT && ctxBound) return failure("context deadline exceeded");
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_SSL_CACERT_BADFILE && !ca.empty() && !files::exists(ca))
        reason += " (SSL_CERT_FILE " + ca + " does not exist, and SSL_CERT_DIR names no directory)";
    return failure(reason);
}

}  // namespace tarn::agent
