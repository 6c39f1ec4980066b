#pragma once
// The agent's HTTP client on libcurl: one request per call over its own connection, proxies and
// trusted certificates taken from the usual environment variables, redirects followed, gzip
// undone, and never more of an answer read than the request allows (kBodyLimit unless said).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::agent {

inline constexpr std::size_t kBodyLimit = 4096;
inline constexpr int kMaxRedirects = 10;

struct HttpLimits {
    std::chrono::milliseconds request{20000};  // each ledger POST, inside the client's time-out
    std::chrono::milliseconds client{25000};   // the cycle's client
    std::chrono::milliseconds health{20000};   // the health check's client
};
// The limits in force. Only tests lower them, so that a silent ledger does not hold them for
// 20 seconds; the program itself never changes them.
HttpLimits& httpLimits();

// The client a cycle or health check makes: only its overall time-out is its own.
struct HttpClient {
    std::chrono::milliseconds timeout;
};

struct HttpRequest {
    std::string method;                // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value", replacing the client's own
    std::string body;                  // sent as is, with its Content-Length (POST only)
    std::size_t bodyLimit = kBodyLimit;  // how much of the answer's body is read at most
    // Whether the server's certificate is verified. Only the connection check turns it off, for
    // one unsigned GET whose Date header it compares with the router's clock (a clock far off
    // makes every certificate look expired or not yet valid).
    bool verify = true;
};

struct HttpAnswer {
    int status = 0;
    std::string body;  // at most the request's bodyLimit bytes, decompressed
    std::string date;  // the answer's Date header, "" when it had none
};

// What is known of a request that got no answer, so that a proxy's failure, a TLS failure and
// any other network failure can be told apart by facts rather than by libcurl's wording.
struct TransportFacts {
    bool built = true;       // false: the request could not be made ready, nothing was sent
    bool ended = false;      // the caller's context ended first (cancelled, or its deadline passed)
    bool cancelled = false;  // ... and it was cancelled, not timed out
    int curlCode = 0;        // libcurl's result code (a CURLcode); 0 when libcurl did not run
    long connectCode = 0;    // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT, 0 when none
    long connects = 0;       // CURLINFO_NUM_CONNECTS: connections made (to the host or the proxy)
    long osErrno = 0;        // CURLINFO_OS_ERRNO: the system's error beneath libcurl's (ECONNRESET, ...)
    bool viaProxy = false;   // a proxy was in use for the URL: one is set for its scheme and
                             // NO_PROXY does not name its host
    bool tunnel = false;     // ... and the URL is https, reached through a CONNECT tunnel
};

// Which side failed: Local when nothing was sent; Proxy when a proxy was in use and could not be
// resolved, refused or dropped the connection, answered CONNECT with anything but 2xx, or did
// not get the connection or tunnel up in time; Tls for libcurl's TLS codes (CURLE_SSL_*,
// CURLE_PEER_FAILED_VERIFICATION, CURLE_USE_SSL_FAILED), unless the connection was reset beneath
// the handshake (the system's error ECONNRESET or EPIPE): that is the network, or the proxy when
// it had opened the tunnel, not a certificate; Network for everything else (resolving,
// connecting, time-outs, cancellation, redirects that could not be followed).
enum class Fault { Local, Network, Proxy, Tls };
Fault faultOf(const TransportFacts& facts);

// Sends req over a fresh connection that is closed afterwards, so a POST can never be sent a
// second time by a retry on a reused connection. An error means no answer arrived (connection,
// TLS, time-out, cancellation of ctx, a redirect that could not be followed); then *facts (when
// given) says what libcurl made of it. A failure while reading the body is not an error: the
// bytes read until then are the body.
Result<HttpAnswer> send(const Context& ctx, const HttpClient& client, const HttpRequest& req,
                        TransportFacts* facts = nullptr);

// How far a connection check goes: the connection (to the host, or the proxy's tunnel to it), or
// the TLS handshake with the certificate verified as a request would.
enum class Reach { Connect, Handshake };
// Opens a connection towards url as a request would (proxy and trusted certificates from the
// environment), goes only as far as `how` within `timeout`, and closes it: nothing is sent to the
// host. Connect on an https URL stops before TLS. Errors and *facts as send() gives them.
Status reach(const Context& ctx, std::chrono::milliseconds timeout, const std::string& url, Reach how,
             TransportFacts* facts = nullptr);

// The proxy for a URL of this scheme: HTTPS_PROXY/https_proxy for "https", HTTP_PROXY/http_proxy
// for "http" (upper case first); empty for none. Under CGI (REQUEST_METHOD set) HTTP_PROXY may
// come from a request's "Proxy:" header, so only the lower-case name counts there.
std::string proxyFor(std::string_view scheme);
// NO_PROXY or no_proxy.
std::string noProxy();
// Whether a NO_PROXY list exempts host (an IPv6 literal without its brackets), as libcurl 7.88
// decides it: "*" alone exempts every host; otherwise entries separated by commas and blanks,
// names matched case-blind in full or as a tail after a dot (leading and trailing dots of an
// entry ignored), and for an IPv4 host, addresses with an optional "/bits" range.
bool noProxyFor(std::string_view host, std::string_view list);
// SSL_CERT_FILE, else the first existing file of the usual bundle locations; empty when none.
// A named file that does not exist is passed over when SSL_CERT_DIR names a directory.
std::string caFile();
// SSL_CERT_DIR, a directory of hashed certificates used beside the bundle; empty when unset.
std::string caDir();

}  // namespace tarn::agent
