#include "agent/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_setup.hpp"

namespace tarn::agent {
namespace {

// Sets exactly the given variables among the client's (test::kClientVars) for one case.
struct Env {
    explicit Env(const std::map<std::string, std::string>& vars) {
        for (const char* v : test::kClientVars) ::unsetenv(v);
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~Env() {
        for (const char* v : test::kClientVars) ::unsetenv(v);
    }
};

TEST(ProxyFor, FollowsTheUsualVariables) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string http, https, noproxy;
    };
    const std::vector<Case> cases = {
        {"none", {}, "", "", ""},
        {"upper case", {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "a"}}, "h:1", "s:2", "a"},
        {"lower case", {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "b"}}, "h:1", "s:2", "b"},
        {"upper case first", {{"HTTP_PROXY", "H:1"}, {"http_proxy", "h:1"}, {"NO_PROXY", "A"}, {"no_proxy", "a"}},
         "H:1", "", "A"},
        {"empty upper case falls through", {{"HTTP_PROXY", ""}, {"http_proxy", "h:1"}}, "h:1", "", ""},
        {"CGI: upper-case HTTP_PROXY may come from a request header", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}},
         "", "", ""},
        {"CGI: lower case still counts", {{"REQUEST_METHOD", "GET"}, {"http_proxy", "h:1"}, {"HTTPS_PROXY", "s:2"}},
         "h:1", "s:2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(c.env);
        EXPECT_EQ(proxyFor("http"), c.http);
        EXPECT_EQ(proxyFor("https"), c.https);
        EXPECT_EQ(proxyFor("ftp"), "");
        EXPECT_EQ(noProxy(), c.noproxy);
    }
}

TEST(CaFile, PrefersSslCertFile) {
    {
        Env env(std::map<std::string, std::string>{{"SSL_CERT_FILE", "/nonexistent/ca.pem"}});
        EXPECT_EQ(caFile(), "/nonexistent/ca.pem");
    }
    {
        // A named file that does not exist is passed over when a directory is given.
        Env env(std::map<std::string, std::string>{{"SSL_CERT_FILE", "/nonexistent/ca.pem"}, {"SSL_CERT_DIR", "/"}});
        EXPECT_NE(caFile(), "/nonexistent/ca.pem");
        EXPECT_EQ(caDir(), "/");
    }
    // Without it, the first bundle that exists (Debian's on this machine).
    Env env(std::map<std::string, std::string>{});
    if (::access("/etc/ssl/certs/ca-certificates.crt", F_OK) == 0) {
        EXPECT_EQ(caFile(), "/etc/ssl/certs/ca-certificates.crt");
    }
}

// The hosts a NO_PROXY list exempts, as libcurl 7.88 reads it: the attempt record's proxy class
// rests on this answer agreeing with libcurl's.
TEST(NoProxyFor, ReadsTheListAsLibcurlDoes) {
    struct Case {
        std::string_view host, list;
        bool exempt;
    };
    for (auto [host, list, exempt] : std::initializer_list<Case>{
             {"ledger.tarn.network", "", false},
             {"ledger.tarn.network", "*", true},
             {"ledger.tarn.network", "*,example.org", false},
             {"ledger.tarn.network", "tarn.network", true},
             {"ledger.tarn.network", ".tarn.network", true},
             {"ledger.tarn.network", "tarn.network.", true},
             {"ledger.tarn.network", "LEDGER.Tarn.Network", true},
             {"ledger.tarn.network.", "ledger.tarn.network", true},
             {"ledger.tarn.network", "rn.network", false},
             {"ledger.tarn.network", "example.org, ,,tarn.network", true},
             {"ledger.tarn.network", "example.org tarn.network", true},
             {"ledger.tarn.network", "example.org\ttarn.network", true},
             {"127.0.0.1", "127.0.0.1", true},
             {"127.0.0.1", "127.0.0.0/8", true},
             {"127.0.0.1", "10.0.0.0/8", false},
             {"127.0.0.1", "127.0.0.2/31", false},
             {"127.0.0.1", "127.0.0.1/33", false},
             {"127.0.0.1", "127.0.0.1/x", true},
             {"127.0.0.1", "0.0.0.1", false},
             {"127.0.0.1", ".0.0.1", false},
             {"127.0.0.1", "localhost", false},
             {"::1", "::1", true},
             {"::1", "[::1]", false},
         }) {
        SCOPED_TRACE(std::string(host) + " in [" + std::string(list) + "]");
        EXPECT_EQ(noProxyFor(host, list), exempt);
    }
}

// A server that takes the connection and resets it at the first bytes of the TLS handshake, as a
// middlebox that cuts by server name does: the handshake fails with libcurl's TLS code, yet the
// system's error beneath it says what happened, and the fault is the network's.
TEST(FaultOf, AResetDuringTheHandshakeIsTheNetwork) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread server([listener] {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 10000);  // the ClientHello
        const linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(c);
    });
    Env env(std::map<std::string, std::string>{});
    TransportFacts facts;
    const auto answer = send(Context::background(), HttpClient{std::chrono::milliseconds(10000)},
                             {"GET", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/health", {}, ""},
                             &facts);
    server.join();
    ::close(listener);
    ASSERT_FALSE(answer);
    EXPECT_EQ(facts.curlCode, 35) << answer.error().text;  // CURLE_SSL_CONNECT_ERROR
    EXPECT_EQ(facts.osErrno, ECONNRESET) << answer.error().text;
    EXPECT_EQ(faultOf(facts), Fault::Network);
}

}  // namespace
}  // namespace tarn::agent
