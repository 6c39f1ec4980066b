// The attempt record (attempt.json and its public copy) as the real tarn-ledger binary writes it,
// with each class of failure brought about by a real failure: a port nobody listens on, proxies
// that refuse, TLS certificates with a wrong name or date, the development ledger's own checks and
// control rules, files the agent cannot use. When TARN_ATTEMPT_SAMPLES names a directory, the
// files written in these runs are kept there as <class>.attempt.json and <class>.status.json
// (ok.* for an accepted heartbeat), for the web page's tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/connect_proxy.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace tarn::test {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kDefaultAPI = "https://ledger.tarn.network/agent-ledger/api";
constexpr const char* kLedgerHost = "ledger.tarn.network:443";

// Nothing from the developer's shell steers the agent's HTTP client; `env` sets what a case needs.
Options clientEnv(const std::map<std::string, std::string>& env = {}) {
    Options o;
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"})
        if (!env.contains(v)) o.unsetEnv.push_back(v);
    o.env = env;
    return o;
}

// A command's error as the record keeps it: one line, at most 160 characters (ASCII here).
std::string recorded(const std::string& err) { return err.substr(0, std::min<std::size_t>(err.find('\n'), 160)); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class AttemptTest : public ::testing::Test {
protected:
    ScratchDir tmp;
    DevLedger ledger;
    std::string first = tmp / "state";
    std::string dir = first;
    std::string address;

    void SetUp() override {
        writeFile(tmp / "key.hex", std::string(kKeyHex) + "\n");
        const Outcome o = tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"}, clientEnv());
        ASSERT_EQ(o.status, 0) << o.err;
        address = o.out.substr(0, o.out.find('\n'));
        configure(ledger.url());
    }
    void configure(const std::string& api) {
        const Outcome o = tarn({"config", "--dir", dir, "--label", "office", "--api", api, "--public-status",
                                tmp / "www/status.json"});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    // A fresh state directory for the same key and configuration; a ledger that forgot the agent.
    void restart(const ScratchDir& fresh) {
        dir = fresh / "state";
        std::filesystem::create_directory(dir);
        for (const char* f : {"key.json", "key.pass", "address.txt", "config.json"})
            std::filesystem::copy_file(first + "/" + f, dir + "/" + f);
        ASSERT_EQ(httpCall(ledger.port(), "POST", "/_control", R"({"forget":true,"clear":true})").status, 200);
    }
    Outcome once(const Options& opts = clientEnv()) { return tarn({"once", "--dir", dir}, opts); }
    json state() const { return json::parse(readFile(dir + "/state.json")); }

    // The record as written: its members in order with their JSON types, the public copy the
    // same bytes.
    json record() const {
        const std::string text = readFile(dir + "/attempt.json");
        EXPECT_EQ(readFile(tmp / "www/status.attempt.json"), text);
        EXPECT_EQ(fileMode(dir + "/attempt.json"), 0644u);
        const Ordered doc = Ordered::parse(text);
        std::vector<std::string> names;
        for (const auto& [name, value] : doc.items()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"address", "type", "atMs", "ok", "http", "class", "error",
                                                   "lastOkMs", "startedMs", "nextMs"}));
        for (const char* s : {"address", "type", "class", "error"}) EXPECT_TRUE(doc[s].is_string()) << s;
        for (const char* n : {"atMs", "http", "lastOkMs", "startedMs", "nextMs"})
            EXPECT_TRUE(doc[n].is_number_integer()) << n;
        EXPECT_TRUE(doc["ok"].is_boolean());
        return json::parse(text);
    }

    // Keeps this run's files for the web page's tests.
    void sample(const std::string& name) const {
        const char* to = std::getenv("TARN_ATTEMPT_SAMPLES");
        if (!to || !*to) return;
        std::filesystem::create_directories(to);
        const auto copy = [&](const std::string& from, const std::string& as) {
            std::filesystem::copy_file(from, std::string(to) + "/" + as,
                                       std::filesystem::copy_options::overwrite_existing);
        };
        copy(dir + "/attempt.json", name + ".attempt.json");
        copy(dir + "/status.json", name + ".status.json");
    }
};

TEST_F(AttemptTest, AnAcceptedHeartbeat) {
    const std::int64_t before = nowMs();
    const Outcome o = once();
    ASSERT_EQ(o.status, 0) << o.err;
    const json r = record();
    EXPECT_EQ(r["address"], address);
    EXPECT_EQ(r["type"], "heartbeat");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["http"], 200);
    EXPECT_EQ(r["class"], "");
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["atMs"], state()["lastHeartbeatMs"]);
    EXPECT_GE(r["atMs"].get<std::int64_t>(), before);
    EXPECT_EQ(r["lastOkMs"], r["atMs"]);
    EXPECT_EQ(r["startedMs"], 0);
    EXPECT_EQ(r["nextMs"], 0);
    sample("ok");
}

// Every class a post can end in, each from a real failure. Each case starts in a fresh state
// directory; `registered` cases first have a heartbeat accepted, whose time the record carries.
TEST_F(AttemptTest, EachClassOfAFailedPost) {
    const TestCA wrongName = makeCA(tmp, "DNS:wrong.tarn.test");
    const TestCA expired = makeCA(tmp, "DNS:ledger.tarn.network", true);
    const TestCA right = makeCA(tmp, "DNS:ledger.tarn.network");
    const DevLedger wrongNameLedger({"--tls-cert", wrongName.cert, "--tls-key", wrongName.key});
    const DevLedger expiredLedger({"--tls-cert", expired.cert, "--tls-key", expired.key});
    const DevLedger rightLedger({"--tls-cert", right.cert, "--tls-key", right.key});
    const ConnectProxy toWrongName(kLedgerHost, wrongNameLedger.port());
    const ConnectProxy toExpired(kLedgerHost, expiredLedger.port());
    const ConnectProxy toRight(kLedgerHost, rightLedger.port());
    const ConnectProxy refusing("elsewhere.example:443", ledger.port());
    const ConnectProxy badGateway(kLedgerHost, freePort());
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());

    struct Case {
        const char* name;
        bool registered;
        std::function<Options()> setUp;
        const char* type;
        int http;
        std::string failure;       // "" for an accepted heartbeat
        std::string error;         // a part of the error text
        const char* sample = nullptr;
    };
    const std::vector<Case> cases = {
        {"nobody listens on the ledger's port", true, [&] { configure(closed); return clientEnv(); },
         "heartbeat", 0, "network", "heartbeat 网络失败 Post \"" + closed + "/heartbeat\": ", "network"},
        {"a proxy that NO_PROXY exempts the ledger from is not used", true,
         [&] {
             configure(closed);
             return clientEnv({{"HTTP_PROXY", closed}, {"NO_PROXY", "example.org, 127.0.0.0/8"}});
         },
         "heartbeat", 0, "network", "heartbeat 网络失败 "},
        {"the proxy refuses connections", true, [&] { return clientEnv({{"HTTP_PROXY", closed}}); }, "heartbeat",
         0, "proxy", "heartbeat 网络失败 "},
        {"the proxy refuses CONNECT (403)", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", refusing.url()}, {"SSL_CERT_FILE", right.ca}});
         },
         "register", 0, "proxy", "register 网络失败 ", "proxy"},
        {"the proxy cannot reach the ledger (502)", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", badGateway.url()}, {"SSL_CERT_FILE", right.ca}});
         },
         "register", 0, "proxy", "register 网络失败 "},
        {"the ledger's certificate names another host", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", toWrongName.url()}, {"SSL_CERT_FILE", wrongName.ca}});
         },
         "register", 0, "tls", "register 网络失败 ", "tls"},
        {"the ledger's certificate has expired", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", toExpired.url()}, {"SSL_CERT_FILE", expired.ca}});
         },
         "register", 0, "tls", "register 网络失败 "},
        {"the same path with a good certificate is accepted", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", toRight.url()}, {"SSL_CERT_FILE", right.ca}});
         },
         "heartbeat", 200, "", ""},
        {"the signature arrives damaged", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"tamper", true}});
             return clientEnv();
         },
         "heartbeat", 401, "signature", "签名被拒绝", "signature"},
        {"the ledger forgot the agent", true,
         [&] {
             EXPECT_EQ(httpCall(ledger.port(), "POST", "/_control", R"({"forget":true})").status, 200);
             return clientEnv();
         },
         "heartbeat", 404, "not-registered", "账本上还没有这个代理", "not-registered"},
        {"an older counter is restored", true,
         [&] {
             writeFile(dir + "/seq", "1\n");
             return clientEnv();
         },
         "heartbeat", 409, "sequence", "seq 2 is not above 2", "sequence"},
        {"the ledger is down", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"status", 503}, {"body", "down"}});
             return clientEnv();
         },
         "heartbeat", 503, "ledger", "down", "ledger"},
        {"the counter cannot be written", true,
         [&] {
             std::filesystem::create_directory(dir + "/seq.tmp");
             return clientEnv();
         },
         "heartbeat", 0, "local", "heartbeat 网络失败 open "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir fresh;
        restart(fresh);
        configure(ledger.url());
        std::int64_t lastOk = 0;
        if (c.registered) {
            ASSERT_EQ(once().status, 0);
            lastOk = record()["lastOkMs"];
            ASSERT_GT(lastOk, 0);
        }
        const Options opts = c.setUp();
        const std::int64_t before = nowMs();
        const Outcome o = once(opts);
        EXPECT_EQ(o.status, 0) << o.err;
        const json r = record();
        EXPECT_EQ(r["address"], address);
        EXPECT_EQ(r["type"], c.type);
        EXPECT_EQ(r["http"], c.http);
        EXPECT_EQ(r["class"], c.failure);
        EXPECT_EQ(r["ok"], c.failure.empty());
        EXPECT_EQ(r["error"], state()["lastError"]);
        EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r["error"];
        EXPECT_GE(r["atMs"].get<std::int64_t>(), before);
        EXPECT_LE(r["atMs"].get<std::int64_t>(), nowMs());
        EXPECT_EQ(r["lastOkMs"], c.failure.empty() ? r["atMs"].get<std::int64_t>() : lastOk);
        EXPECT_EQ(r["startedMs"], 0);
        EXPECT_EQ(r["nextMs"], 0);
        if (c.sample) sample(c.sample);
    }
}

// A cycle that fails on the router itself is recorded as type "cycle", class "local", and the
// record's lastOkMs stays with the identity it belongs to.
TEST_F(AttemptTest, CyclesThatFailOnTheRouter) {
    ASSERT_EQ(once().status, 0);
    const std::int64_t firstOk = record()["lastOkMs"];

    // The key is gone: the record stays that identity's, with its last accepted heartbeat.
    ASSERT_EQ(::rename((dir + "/key.json").c_str(), (dir + "/key.away").c_str()), 0);
    Outcome o = once();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "keystore not found\n");
    json r = record();
    EXPECT_EQ(r["address"], address);
    EXPECT_EQ(r["type"], "cycle");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["http"], 0);
    EXPECT_EQ(r["class"], "local");
    EXPECT_EQ(r["error"], "keystore not found");
    EXPECT_EQ(r["lastOkMs"], firstOk);
    sample("local");
    ASSERT_EQ(::rename((dir + "/key.away").c_str(), (dir + "/key.json").c_str()), 0);

    // Publishing fails after the heartbeat was accepted: the cycle failed, the heartbeat counts.
    ASSERT_EQ(once().status, 0);
    std::filesystem::remove(dir + "/status.env");
    std::filesystem::create_directory(dir + "/status.env");
    o = once();
    EXPECT_EQ(o.status, 1);
    r = record();
    EXPECT_EQ(r["address"], address);
    EXPECT_EQ(r["type"], "cycle");
    EXPECT_EQ(r["class"], "local");
    EXPECT_EQ(r["error"], recorded(o.err));
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("rename " + dir + "/status.env.tmp")) << r["error"];
    EXPECT_EQ(r["lastOkMs"], state()["lastHeartbeatMs"]);
    EXPECT_GT(r["lastOkMs"].get<std::int64_t>(), firstOk);
    std::filesystem::remove_all(dir + "/status.env");

    // A record of another identity carries nothing over.
    json other = r;
    other["address"] = "0x0000000000000000000000000000000000000001";
    other["lastOkMs"] = 5;
    writeFile(dir + "/attempt.json", other.dump(2) + "\n", 0644);
    ledger.rules({{"path", "heartbeat"}, {"status", 503}});
    ASSERT_EQ(once().status, 0);
    r = record();
    EXPECT_EQ(r["class"], "ledger");
    EXPECT_EQ(r["lastOkMs"], 0);

    // A configuration that cannot be read: no public copy it could name, and the last accepted
    // heartbeat survives it.
    ASSERT_EQ(once().status, 0);
    const std::int64_t lastOk = record()["lastOkMs"];
    const std::string config = readFile(dir + "/config.json");
    writeFile(dir + "/config.json", R"({"beacon":"yes"})");
    o = once();
    EXPECT_EQ(o.status, 1);
    r = json::parse(readFile(dir + "/attempt.json"));
    EXPECT_EQ(r["type"], "cycle");
    EXPECT_EQ(r["class"], "local");
    EXPECT_EQ(r["address"], address);
    EXPECT_EQ(r["error"], recorded(o.err));
    EXPECT_EQ(r["lastOkMs"], lastOk);
    writeFile(dir + "/config.json", config);
    ASSERT_EQ(once().status, 0);
    EXPECT_GT(record()["lastOkMs"].get<std::int64_t>(), lastOk);
}

}  // namespace
}  // namespace tarn::test
