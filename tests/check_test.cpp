// The connection check as the real binary runs it: each step's failure brought about by a real
// server (a closed port, a proxy that refuses, a certificate for another name, a name no resolver
// knows, a ledger whose Date is years away, a ledger that answers badly), and never a post, a
// signature or a change in the state directory.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_setup.hpp"
#include "support/connect_proxy.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace tarn::test {
namespace {

using nlohmann::json;

constexpr const char* kDefaultAPI = "https://ledger.tarn.network/agent-ledger/api";
constexpr const char* kLedgerHost = "ledger.tarn.network:443";
const std::vector<std::string> kSteps{"config", "clock", "dns", "connect", "tls", "health"};

// Every file of a directory with its bytes.
std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        tree[e.path().string()] = e.is_regular_file() ? readFile(e.path()) : "<dir>";
    return tree;
}

class CheckTest : public ::testing::Test {
protected:
    ScratchDir tmp;
    DevLedger ledger;
    std::string dir = tmp / "state";

    void SetUp() override {
        ASSERT_EQ(tarn({"init", "--dir", dir}).status, 0);
        configure(ledger.url());
    }
    void configure(const std::string& api) {
        ASSERT_EQ(tarn({"config", "--dir", dir, "--api", api, "--public-status", tmp / "www/status.json"}).status, 0);
    }
    // The steps as printed, checked for form: one JSON object per line, the six steps in order.
    std::vector<json> check(const Options& opts, int wantStatus) {
        const Outcome o = tarn({"check", "--dir", dir, "--out", tmp / "check.json"}, opts);
        EXPECT_EQ(o.status, wantStatus) << o.out << o.err;
        std::vector<json> steps;
        std::size_t at = 0;
        for (std::size_t nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1)
            steps.push_back(json::parse(o.out.substr(at, nl - at)));
        EXPECT_EQ(at, o.out.size());
        EXPECT_EQ(steps.size(), kSteps.size()) << o.out;
        for (std::size_t i = 0; i < steps.size() && i < kSteps.size(); ++i) EXPECT_EQ(steps[i]["step"], kSteps[i]);
        const json file = json::parse(readFile(tmp / "check.json"));
        EXPECT_EQ(file["done"], true);
        EXPECT_EQ(file["steps"], json(steps));
        return steps;
    }
};

TEST_F(CheckTest, EveryStepPassesAndNothingIsSentOrWritten) {
    ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
    const auto before = treeOf(dir);
    const std::size_t requests = ledger.requests().size();
    const auto steps = check(clientEnv(), 0);
    for (const json& s : steps) {
        EXPECT_EQ(s["result"], "ok") << s;
        EXPECT_EQ(s["class"], "") << s;
    }
    EXPECT_NE(steps[1]["detail"].get<std::string>().find(" from the ledger's clock"), std::string::npos) << steps[1];
    EXPECT_EQ(treeOf(dir), before);
    const json after = ledger.requests();
    ASSERT_EQ(after.size(), requests + 2) << after.dump();  // the clock's look at the Date, then health
    for (std::size_t i = requests; i < after.size(); ++i) {
        EXPECT_EQ(after[i]["method"], "GET");
        EXPECT_EQ(after[i]["path"], "/health");
    }
}

// Each step's failure from a real server, with the class the page explains it by.
TEST_F(CheckTest, EachStepFailsForItsOwnReason) {
    const TestCA wrongName = makeCA(tmp, "DNS:wrong.tarn.test");
    const DevLedger wrongNameLedger({"--tls-cert", wrongName.cert, "--tls-key", wrongName.key});
    const ConnectProxy toWrongName(kLedgerHost, wrongNameLedger.port());
    const ConnectProxy refusing("elsewhere.example:443", ledger.port());
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
    struct Case {
        const char* name;
        std::function<Options()> setUp;
        std::string step, failure, detail;  // the failed step, its class and a part of its detail
    };
    const std::vector<Case> cases = {
        {"nobody listens on the ledger's port", [&] { configure(closed); return clientEnv(); }, "connect", "network",
         "Couldn't connect"},
        {"the proxy's name resolves nowhere",
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", "http://tarn-proxy.invalid:3128"}});
         },
         "dns", "proxy", "the proxy's name tarn-proxy.invalid"},
        {"the proxy refuses the tunnel",
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", refusing.url()}});
         },
         "connect", "proxy", "CONNECT"},
        {"the certificate names another host",
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", toWrongName.url()}, {"SSL_CERT_FILE", wrongName.ca}});
         },
         "tls", "tls", "ledger.tarn.network"},
        {"the ledger's clock is years away",
         [&] {
             ledger.rules({{"path", "health"}, {"date", "Sat, 01 Jan 2000 00:00:00 GMT"}});
             return clientEnv();
         },
         "clock", "clock", "ahead of the ledger's (Sat, 01 Jan 2000 00:00:00 GMT)"},
        {"the ledger is down", [&] {
             ledger.rules({{"path", "health"}, {"times", 2}, {"status", 503}, {"body", "down"}});
             return clientEnv();
         },
         "health", "ledger", "HTTP 503: down"},
        {"the URL leads to no ledger", [&] {
             ledger.rules({{"path", "health"}, {"times", 2}, {"status", 404}, {"body", "<h1>Not Found</h1>"}});
             return clientEnv();
         },
         "health", "url", "HTTP 404"},
        {"the configuration cannot be read", [&] {
             writeFile(dir + "/config.json", R"({"beacon":"yes"})", 0600);
             return clientEnv();
         },
         "config", "local", "cannot unmarshal string into config field beacon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(ledger.url());
        httpCall(ledger.port(), "POST", "/_control", R"({"clear":true})");
        const Options opts = c.setUp();
        const auto steps = check(opts, 1);
        bool after = false;
        for (const json& s : steps) {
            SCOPED_TRACE(s.dump());
            if (s["step"] == c.step) {
                EXPECT_EQ(s["result"], "failed");
                EXPECT_EQ(s["class"], c.failure);
                EXPECT_NE(s["detail"].get<std::string>().find(c.detail), std::string::npos);
                after = true;
            } else if (after && c.step != "clock") {
                EXPECT_EQ(s["result"], "skipped");  // every later step depends on this one
            } else {
                EXPECT_EQ(s["result"], c.step == "config" ? "skipped" : "ok");
            }
        }
    }
}

// A router with no resolver at all: the ledger's own name cannot be looked up.
TEST_F(CheckTest, NoResolverAtAll) {
    configure(kDefaultAPI);
    writeFile(tmp / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    std::vector<std::string> argv{"unshare", "-Urm", "sh", "-c",
                                  R"(mount --bind "$RESOLV" /etc/resolv.conf && exec "$@")", "sh"};
    for (const std::string& w : tarnCommand()) argv.push_back(w);
    argv.insert(argv.end(), {"check", "--dir", dir});
    Options opts = clientEnv();
    opts.env["RESOLV"] = tmp / "resolv.conf";
    const Outcome o = run(argv, opts);
    if (o.out.empty()) GTEST_SKIP() << "no mount namespace here: " << o.err;
    EXPECT_EQ(o.status, 1);
    const json dns = json::parse(o.out.substr(o.out.find("{\"step\":\"dns\""), o.out.find('\n', o.out.find("\"dns\"")) -
                                                                                o.out.find("{\"step\":\"dns\"")));
    EXPECT_EQ(dns["result"], "failed");
    EXPECT_EQ(dns["class"], "network");
    EXPECT_NE(dns["detail"].get<std::string>().find("ledger.tarn.network: "), std::string::npos) << dns;
}

}  // namespace
}  // namespace tarn::test
