// The attempt record (attempt.json and its public copy) as the real tarn-ledger binary writes it,
// with each class of failure brought about by a real failure: a port nobody listens on, proxies
// that refuse, TLS certificates with a wrong name or date, the development ledger's own checks and
// control rules, files the agent cannot use. When TARN_ATTEMPT_SAMPLES names a directory, the
// files written in these runs are kept there as NAME.attempt.json and NAME.status.json, for the
// web page's tests: NAME is the class (ok for an accepted heartbeat), or the case's own name for
// another face of a class (reset, blocked, sequence-far).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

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
using Ordered = nlohmann::ordered_json;

constexpr const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kDefaultAPI = "https://ledger.tarn.network/agent-ledger/api";
constexpr const char* kLedgerHost = "ledger.tarn.network:443";

// A command's error as the record keeps it: one line, at most 160 characters (ASCII here).
std::string recorded(const std::string& err) { return err.substr(0, std::min<std::size_t>(err.find('\n'), 160)); }

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The offset from UTC that the agent's log times are in, as the record names it.
std::string localZone() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &local);
    return zone;
}

// A block page of a web application firewall: words of every class, none the ledger's.
constexpr const char* kBlockPage =
    "<html><head><script nonce=\"k3y\">var signature='x';</script></head>"
    "<body>Request blocked. Your replay was not found.</body></html>";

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
                                                   "lastOkMs", "startedMs", "nextMs", "seq", "ledgerSeq", "zone"}));
        for (const char* s : {"address", "type", "class", "error", "zone"}) EXPECT_TRUE(doc[s].is_string()) << s;
        for (const char* n : {"atMs", "http", "lastOkMs", "startedMs", "nextMs", "seq", "ledgerSeq"})
            EXPECT_TRUE(doc[n].is_number_integer()) << n;
        EXPECT_TRUE(doc["ok"].is_boolean());
        EXPECT_EQ(doc["zone"], localZone());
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
    const ConnectProxy cutter(kLedgerHost, rightLedger.port(), ConnectProxy::Mode::ResetTunnel);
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
        std::int64_t ledgerSeq = 0;  // what the ledger said it last accepted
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
        {"the proxy grants the tunnel, then resets it in the handshake", false,
         [&] {
             configure(kDefaultAPI);
             return clientEnv({{"HTTPS_PROXY", cutter.url()}, {"SSL_CERT_FILE", right.ca}});
         },
         "register", 0, "proxy", "register 网络失败 ", "reset"},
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
         "heartbeat", 409, "sequence", "seq 2 is not above 2", "sequence", 2},
        {"the registration's URL leads nowhere", false,
         [&] {
             ledger.rules({{"path", "register"}, {"status", 404}, {"body", "<html>upstream host not found</html>"}});
             return clientEnv();
         },
         "register", 404, "url", "账本上还没有这个代理", "url"},
        {"a firewall's block page", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"status", 403}, {"body", kBlockPage}});
             return clientEnv();
         },
         // The state files keep the explanation the classifiers give; only the class knows better.
         "heartbeat", 403, "ledger", "签名被拒绝", "blocked"},
        {"a load balancer's error page", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"status", 502},
                           {"body", "<h1>502</h1><p>The signer of subsequent requests will recover.</p>"}});
             return clientEnv();
         },
         "heartbeat", 502, "ledger", "签名被拒绝"},
        {"a maintenance page in plain text", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"status", 503}, {"body", "recovering: nonce store offline"}});
             return clientEnv();
         },
         "heartbeat", 503, "ledger", "签名被拒绝"},
        {"escapes in the ledger's answer never reach the record", true,
         [&] {
             ledger.rules({{"path", "heartbeat"}, {"status", 500}, {"body", "\x1b]0;owned\x07\x1b[2Jgone\tnow"}});
             return clientEnv();
         },
         "heartbeat", 500, "ledger", "]0;owned[2Jgonenow"},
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
        EXPECT_EQ(r["seq"], c.failure == "local" ? 0 : state()["seq"].get<std::int64_t>());
        EXPECT_EQ(r["ledgerSeq"], c.ledgerSeq);
        const std::string error = r["error"];
        EXPECT_TRUE(std::none_of(error.begin(), error.end(), [](char ch) { return ch >= 0 && ch < 0x20; })) << error;
        if (c.sample) sample(c.sample);
    }
}

// A refusal far behind: another router went on with this identity for thousands of heartbeats,
// then this one came back with an older counter. The record names both numbers.
TEST_F(AttemptTest, AnOlderCounterFarBehindTheLedger) {
    ASSERT_EQ(once().status, 0);
    writeFile(dir + "/seq", "5119\n");
    ASSERT_EQ(once().status, 0);
    const std::int64_t lastOk = record()["lastOkMs"];
    ASSERT_EQ(record()["seq"], 5120);
    writeFile(dir + "/seq", "56\n");
    ASSERT_EQ(once().status, 0);
    const json r = record();
    EXPECT_EQ(r["type"], "heartbeat");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["http"], 409);
    EXPECT_EQ(r["class"], "sequence");
    EXPECT_EQ(r["seq"], 57);
    EXPECT_EQ(r["ledgerSeq"], 5120);
    EXPECT_EQ(r["lastOkMs"], lastOk);
    EXPECT_NE(r["error"].get<std::string>().find("seq 57 is not above 5120"), std::string::npos) << r["error"];
    sample("sequence-far");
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

// When the state directory cannot be written (a read-only or a full /jffs), the cycle fails at
// its first write; the page's copy of the record still says so, while the state directory keeps
// the record it had. Each run happens in a mount namespace of its own.
TEST_F(AttemptTest, ThePageLearnsWhenTheStateDirectoryRefuses) {
    ASSERT_EQ(once().status, 0);
    const json accepted = record();
    ASSERT_TRUE(accepted["ok"].get<bool>());
    const std::string result = tmp / "result";
    struct Case {
        const char* name;
        const char* prepare;  // shell lines run as root of the namespace before the agent
        const char* reason;
    };
    for (const Case& c : {
             Case{"a read-only flash", R"(mount --bind "$STATE" "$STATE"; mount -o remount,bind,ro "$STATE")",
                  "Read-only file system"},
             Case{"a full flash",
                  R"(mount -t tmpfs -o size=256k tarn-full "$STATE"; cp -a "$SAVED/." "$STATE/"
i=0; while dd if=/dev/zero of="$STATE/fill.$i" bs=4096 count=1 2>/dev/null; do i=$((i+1)); done)",
                  "No space left on device"},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(result);
        std::filesystem::create_directories(result);
        std::filesystem::copy(dir, tmp / "saved", std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
        const std::string script = std::string("set -e\n") + c.prepare + R"(
set +e
"$@" > "$RESULT/out" 2> "$RESULT/err"
echo $? > "$RESULT/rc"
)";
        std::vector<std::string> argv{"unshare", "-Urm", "sh", "-c", script, "sh"};
        for (const std::string& w : tarnCommand()) argv.push_back(w);
        argv.insert(argv.end(), {"once", "--dir", dir});
        Options env = clientEnv();
        env.env.insert({{"STATE", dir}, {"SAVED", tmp / "saved"}, {"RESULT", result}});
        const Outcome u = run(argv, env);
        if (u.status != 0 || !fileExists(result + "/rc")) GTEST_SKIP() << "no mount namespace here: " << u.err;
        EXPECT_EQ(readFile(result + "/rc"), "1\n");
        const std::string err = readFile(result + "/err");
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        const json r = json::parse(readFile(tmp / "www/status.attempt.json"));
        EXPECT_EQ(r["type"], "cycle");
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["class"], "local");
        EXPECT_EQ(r["error"], recorded(err));
        EXPECT_EQ(r["address"], address);
        EXPECT_EQ(r["lastOkMs"], accepted["lastOkMs"]);
        EXPECT_EQ(json::parse(readFile(dir + "/attempt.json")), accepted) << "the state directory was not written";
        // Back to the state directory's own record, as the next good cycle writes it.
        writeFile(tmp / "www/status.attempt.json", readFile(dir + "/attempt.json"), 0644);
    }
}

// The last day's attempts go beside the public copies only (RAM on a router), and the history
// goes on across single runs and a daemon's restarts.
TEST_F(AttemptTest, TheLastDayIsKeptBesideThePublicCopies) {
    const std::string history = tmp / "www/status.history.json";
    ASSERT_EQ(once().status, 0);
    ledger.rules({{"path", "heartbeat"}, {"status", 503}, {"body", "down"}});
    ASSERT_EQ(once().status, 0);
    Options opts = clientEnv();
    opts.env["TARN_TEST_INTERVAL_MS"] = "600000";
    for (int run = 0; run < 2; ++run) {
        Child daemon = startTarn({"run", "--dir", dir}, opts);
        ASSERT_TRUE(daemon.waitForOutput("heartbeat http=200", std::chrono::seconds(20))) << daemon.err();
        daemon.signal(SIGTERM);
        ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
    }
    const std::string text = readFile(history);
    const json doc = json::parse(text);
    ASSERT_EQ(doc["entries"].size(), 4u) << text;
    const auto at = [&](std::size_t i) { return doc["entries"][i]; };
    EXPECT_EQ(at(0)[1], "heartbeat");
    EXPECT_EQ(at(0)[2], true);
    EXPECT_EQ(at(1)[2], false);
    EXPECT_EQ(at(1)[3], "ledger");
    EXPECT_EQ(at(1)[4], 503);
    EXPECT_EQ(at(3)[0], record()["atMs"]);
    EXPECT_LE(at(0)[0].get<std::int64_t>(), at(3)[0].get<std::int64_t>());
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("history"), std::string::npos) << e.path();
}

// A daemon whose configuration can no longer be read goes on publishing where it last did.
TEST_F(AttemptTest, ADaemonKeepsPublishingWithoutItsConfiguration) {
    Options opts = clientEnv();
    opts.env["TARN_TEST_INTERVAL_MS"] = "600000";
    Child daemon = startTarn({"run", "--dir", dir}, opts);
    const std::string copy = tmp / "www/status.attempt.json";
    const auto recordWhere = [&](const std::function<bool(const json&)>& holds) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            if (!fileExists(copy)) continue;
            const json r = json::parse(readFile(copy), nullptr, false);
            if (!r.is_discarded() && holds(r)) return true;
        }
        return false;
    };
    ASSERT_TRUE(recordWhere([](const json& r) { return r["ok"] == true && r["nextMs"].get<std::int64_t>() > 0; }))
        << daemon.out() << daemon.err();
    writeFile(dir + "/config.json", R"({"beacon":"yes"})", 0600);
    daemon.signal(SIGUSR1);
    EXPECT_TRUE(recordWhere([](const json& r) { return r["type"] == "cycle" && r["class"] == "local"; }))
        << readFile(copy);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarn::test
