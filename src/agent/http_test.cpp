#include "agent/http.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                 "no_proxy",   "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Sets exactly the given variables among kVars for one case.
struct Env {
    explicit Env(const std::map<std::string, std::string>& vars) {
        for (const char* v : kVars) ::unsetenv(v);
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~Env() {
        for (const char* v : kVars) ::unsetenv(v);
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

}  // namespace
}  // namespace tarn::agent
