// The agent's ledger client and cycle called in-process against the development ledger, for
// what the binary cannot be made to show: the cycle's log lines, shortened deadlines (a silent
// ledger would otherwise hold a test for 20 seconds), and HTTPS on loopback with a test CA.
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/api.hpp"
#include "agent/config.hpp"
#include "agent/config_file.hpp"
#include "agent/cycle.hpp"
#include "agent/http.hpp"
#include "agent/redact.hpp"
#include "agent/init.hpp"
#include "agent/state.hpp"
#include "keystore/keydir.hpp"
#include "statedir/counter.hpp"
#include "support/agent_setup.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace tarn::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The 64 lower-case hex digits that SetUp imports as the agent's key. Tests also put them into
// ledger answers, so finding them afterwards in a log or a stored body means that a secret got
// through.
constexpr const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// The client runs inside the test process, so variables set for one row or inherited from the
// shell would reach the next request. Unsetting a variable that is not set does no harm, so this
// can be called at any time.
void clearClientEnv() {
    for (const char* v : kClientVars) ::unsetenv(v);
}

// Gives each test its own state directory holding one imported key. Tests either call configure()
// and run whole cycles, or use post() to send one request without a saved configuration.
class ClientTest : public ::testing::Test {
protected:
    // tmp must stay declared before dir: members are initialised in declaration order, and dir's
    // path is built from tmp.
    ScratchDir tmp;
    statedir::Dir dir{tmp / "state"};
    std::string address;

    void SetUp() override {
        clearClientEnv();
        writeFile(tmp / "key.hex", kKeyHex);
        // The key goes through the agent's own import, so later keystore::Load(dir) calls read
        // what Import wrote. If the import fails, the ASSERT ends SetUp and GoogleTest does not
        // run the test body.
        auto imported = agent::Import(dir, tmp / "key.hex", "");
        ASSERT_TRUE(imported) << imported.error().text;
        address = *imported;
    }
    void TearDown() override {
        // httpLimits() hands out a reference to limits shared by the whole process. Without this
        // reset, the 300 ms limits of the deadline test would stay in force for later tests.
        agent::httpLimits() = agent::HttpLimits{};
        clearClientEnv();
    }
    // Saves the configuration in dir, where agent::cycle() finds it. An ASSERT that fails here
    // leaves only this helper, so the calling test goes on, already marked as failed.
    void configure(const std::string& api) {
        agent::Config cfg = agent::defaultConfig();
        cfg.label = "office";
        cfg.api = api;
        ASSERT_TRUE(agent::SaveConfig(dir, cfg));
    }
    // Reads the state from dir again at each call, so a test sees what the last cycle saved.
    agent::Persisted state() const { return agent::loadState(dir); }
    // One post straight through the client, bypassing the configuration's rules for the API base.
    agent::PostResult post(const std::string& api, std::string_view type = "register") {
        // The check is an EXPECT because an ASSERT returns without a value and does not compile in
        // a function that returns a PostResult.
        auto loaded = keystore::Load(dir);
        EXPECT_TRUE(loaded);
        agent::Config cfg = agent::defaultConfig();
        cfg.label = "office";
        cfg.api = api;
        // A new client is built for each call, after the caller has set the row's environment
        // variables, so no client is carried over from an earlier row. The redactor is empty:
        // these tests do not look for secrets.
        return agent::postType(Context::background(), agent::HttpClient{agent::httpLimits().client}, agent::Redactor{},
                               dir, *loaded, cfg, type);
    }
};

// The cycle's own lines, in the logger's format, with secrets blanked.
TEST_F(ClientTest, CycleLogsOneLinePerPost) {
    DevLedger ledger;
    configure(ledger.url());
    const std::string logPath = tmp / "log";
    // The unique_ptr owns the file and closes it; the logger only borrows the raw pointer. The
    // logger is declared later and so is destroyed first, before its file closes.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(logPath.c_str(), "w+"), &std::fclose);
    agent::Logger logger;
    logger.out = file.get();

    struct Case {
        const char* name;
        json rules;
        std::string lines;  // regular expression, date and time excluded
    };
    // The rows share one state directory and one ledger, so their order matters. Numbers 1 and 2
    // go to the first cycle, 3, 4 and 5 to the three failed heartbeats and 6 to the refused
    // registration, which is why the last row expects 7 and 8. The 404 clears the registration, so
    // the row after it registers again, and the last row gets 409 because the ledger still knows
    // the agent.
    const std::vector<Case> cases = {
        {"first cycle", json::array(), "register http=200 seq=1\nheartbeat http=200 seq=2\n"},
        {"heartbeat refused", {{"path", "heartbeat"}, {"status", 500}, {"body", std::string("oops ") + kKeyHex}},
         "heartbeat http=500 oops \\[redacted\\]\n"},
        {"heartbeat unanswered", {{"path", "heartbeat"}, {"drop", true}},
         "heartbeat http=0 heartbeat 网络失败 Post \"http://127\\.0\\.0\\.1:[0-9]+/heartbeat\": [^\n]+\n"},
        {"heartbeat 404", {{"path", "heartbeat"}, {"status", 404}}, "heartbeat http=404 账本上还没有这个代理\n"},
        {"registration refused", {{"path", "register"}, {"status", 500}, {"body", "no"}}, "register http=500 no\n"},
        {"registration answered 409", json::array(), "register http=409 seq=7\nheartbeat http=200 seq=8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ledger.rules(c.rules);
        // Marks where this row's output begins, since the rows write to one growing file.
        const long start = std::ftell(file.get());
        ASSERT_TRUE(agent::cycle(Context::background(), dir, &logger));
        // readFile opens the log by its path and would miss lines still held in the stdio buffer.
        std::fflush(file.get());
        const std::string written = readFile(logPath).substr(static_cast<size_t>(start));
        std::string lines;
        const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
        for (size_t at = 0; at < written.size();) {
            const size_t end = written.find('\n', at);
            const std::string line = written.substr(at, end - at);
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            // The date, the time and the space after each take 10 + 1 + 8 + 1 = 20 characters. The
            // min keeps substr from throwing on a line shorter than that; such a line has already
            // failed the stamp check.
            lines += line.substr(std::min<size_t>(20, line.size())) + "\n";
            at = end + 1;
        }
        // regex_match has to cover the whole text, so an extra line fails the row just as a
        // missing one does.
        EXPECT_TRUE(std::regex_match(lines, std::regex(c.lines))) << lines;
        EXPECT_EQ(written.find(kKeyHex), std::string::npos);
    }
}

// A key that straddles the 4096-byte cap is blanked whole before the body is cut: no digit of it
// reaches the state, the status files or the log.
TEST_F(ClientTest, TheBodyIsCleanedBeforeItIsCut) {
    DevLedger ledger;
    auto loaded = keystore::Load(dir);
    ASSERT_TRUE(loaded);
    // This redactor knows the loaded key, unlike the empty one in post(), so the test calls
    // postType itself.
    const agent::Redactor redactor = agent::secretsOf(dir, loaded->key);
    agent::Config cfg = agent::defaultConfig();
    cfg.api = ledger.url();
    const std::string key(kKeyHex);
    // The offsets walk the 64-digit key across the cap. At 4031 it ends one byte before the cap,
    // at 4032 exactly on it, and at 4033 its last digit lies beyond. At 4095 only the first digit
    // is inside, and at 4096 the key starts just past the cut.
    for (std::size_t at : {4096 - 65, 4096 - 64, 4096 - 63, 4096 - 40, 4096 - 1, 4096}) {
        SCOPED_TRACE(at);
        ledger.rules({{"path", "register"}, {"status", 500}, {"body", std::string(at, 'x') + key + "yyyy"}});
        const agent::PostResult r =
            agent::postType(Context::background(), agent::HttpClient{agent::httpLimits().client}, redactor, dir,
                            *loaded, cfg, "register");
        EXPECT_EQ(r.status, 500);
        EXPECT_LE(r.body.size(), 4096u);
        // Looks from ten bytes before the key's place to the end of the body. The filler letters
        // and the redaction mark contain no decimal digit, so one found here comes from the key.
        // The key begins with 4, so even the single character left by a cut at 4095 would be seen.
        const std::string tail = r.body.substr(std::min<std::size_t>(r.body.size(), at > 10 ? at - 10 : 0));
        EXPECT_EQ(tail.find_first_of("0123456789"), std::string::npos) << tail;
    }
}

// A silent ledger ends in a network failure when whichever limit applies runs out.
TEST_F(ClientTest, DeadlinesEndASilentLedger) {
    DevLedger ledger;
    configure(ledger.url());
    struct Case {
        const char* name;
        agent::HttpLimits limits;
        std::chrono::milliseconds callerDeadline;  // 0: none
        bool cancel;
        std::string error;                         // regular expression after "Post \"...\": "
    };
    // Each row makes one limit 300 ms, or cancels after 300 ms, so the error text shows which of
    // them ended the request.
    const std::vector<Case> cases = {
        {"request deadline", {300ms, 25000ms, 20000ms}, 0ms, false, "context deadline exceeded"},
        {"client time-out", {20000ms, 300ms, 20000ms}, 0ms, false, "Operation timed out.*"},
        {"caller's deadline", {}, 300ms, false, "context deadline exceeded"},
        {"caller cancels", {}, 0ms, true, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent::httpLimits() = c.limits;
        // The 4000 ms delay outlasts both the 300 ms limits and the 3500 ms bound checked below,
        // so a cycle that waited for the answer would fail the row.
        ledger.rules({{"path", "register"}, {"delayMs", 4000}});
        Context ctx = Context::background();
        if (c.callerDeadline > 0ms) ctx = ctx.withTimeout(c.callerDeadline);
        if (c.cancel) ctx = ctx.withCancel();
        // The thread holds ctx by reference, so it starts only after ctx has its final value.
        // Being declared after ctx, it is also joined before ctx is destroyed. In rows that do not
        // cancel, it returns at once.
        std::jthread canceller([&] {
            if (!c.cancel) return;
            std::this_thread::sleep_for(300ms);
            ctx.cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        // The cycle returns true although the post fails: a network failure is reported through
        // the saved state, not through the return value. A null logger is accepted and means no
        // log lines.
        ASSERT_TRUE(agent::cycle(ctx, dir, nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);  // well before the ledger answers
        const agent::Persisted st = state();
        EXPECT_EQ(st.lastHTTP, 0);
        // The registration never succeeds, so each row starts with a register post again and the
        // error prefix is the same throughout.
        EXPECT_FALSE(st.registered);
        const std::string prefix = "register 网络失败 Post \"" + ledger.url() + "/register\": ";
        // This has to be an ASSERT, because the substr below throws if the text is shorter than
        // the prefix.
        ASSERT_TRUE(st.lastError.starts_with(prefix)) << st.lastError;
        EXPECT_TRUE(std::regex_match(st.lastError.substr(prefix.size()), std::regex(c.error))) << st.lastError;
    }
}

// Every post takes a number, whether it is sent or not; a signature that does not recover to
// the given address is never sent.
TEST_F(ClientTest, EachPostUsesUpOneNumber) {
    DevLedger ledger;
    auto loaded = keystore::Load(dir);
    ASSERT_TRUE(loaded);
    agent::Config cfg = agent::defaultConfig();
    cfg.api = ledger.url();
    const agent::HttpClient client{agent::httpLimits().client};
    const auto bg = Context::background();

    const agent::Redactor none;
    // Pairs the real key with an address that is not its own, so the signature is sound but
    // recovers to someone else. The key bytes are copied because the posts below still need the
    // loaded key.
    const keystore::LoadedKey mismatched{sign::PrivateKey{loaded->key.bytes.copy()},
                                         "0x0000000000000000000000000000000000000001"};
    auto r = agent::postType(bg, client, none, dir, mismatched, cfg, "register");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "signer mismatch");
    EXPECT_TRUE(ledger.requests().empty());

    // The rule holds for one request only: the third post below is answered normally without the
    // rules being reset.
    ledger.rules({{"path", "register"}, {"drop", true}});
    r = agent::postType(bg, client, none, dir, *loaded, cfg, "register");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.error);

    r = agent::postType(bg, client, none, dir, *loaded, cfg, "register");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_FALSE(r.error);
    // The mismatched signer took 1, the dropped post 2 and the accepted post 3, though the ledger
    // answered only the last.
    EXPECT_EQ(statedir::readSeq(dir), 3);
}

TEST_F(ClientTest, HttpsTrustsOnlyWhatTheEnvironmentNames) {
    const TestCA ca = makeCA(tmp);
    DevLedger ledger({"--tls-cert", ca.cert, "--tls-key", ca.key});
    ASSERT_TRUE(ledger.url().starts_with("https://"));
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool answered;
        // Left empty, it matches any error text, because find("") returns 0. Only the rows with a
        // missing bundle ask for particular words.
        std::string said = "";  // in the error text when not answered
    };
    const std::string missing = tmp / "no-such-bundle.pem";
    const std::vector<Case> cases = {
        {"SSL_CERT_FILE names the test CA", {{"SSL_CERT_FILE", ca.ca}}, true},
        {"SSL_CERT_DIR holds the test CA", {{"SSL_CERT_DIR", ca.caDir}}, true},
        {"the system store does not know it", {}, false},
        {"SSL_CERT_FILE names another CA", {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}}, false},
        // A named file that does not exist is skipped when a directory is given...
        {"SSL_CERT_FILE missing, SSL_CERT_DIR holds the test CA",
         {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", ca.caDir}}, true},
        // ...and said in the error when neither works.
        {"SSL_CERT_FILE missing, no SSL_CERT_DIR", {{"SSL_CERT_FILE", missing}}, false,
         "SSL_CERT_FILE " + missing + " does not exist"},
        {"SSL_CERT_FILE missing, SSL_CERT_DIR missing",
         {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", tmp / "no-such-dir"}}, false,
         "SSL_CERT_FILE " + missing + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a CA variable set for one row would still be there in the next and could
        // make a row that must fail succeed.
        clearClientEnv();
        for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        const agent::PostResult r = post(ledger.url());
        if (!c.answered) {
            EXPECT_EQ(r.status, 0);
            ASSERT_TRUE(r.error);
            // Turns the result into the text a cycle would store, so the row checks the wording as
            // well as the failure.
            const std::string why = agent::explain("register", r.status, r.body, r.error, nullptr);
            EXPECT_TRUE(why.starts_with("register 网络失败 Post \"" + ledger.url() + "/register\": ")) << why;
            EXPECT_NE(r.error->text.find(c.said), std::string::npos) << r.error->text;
        } else {
            // The streamed message is evaluated only when the check fails, so the error is not
            // read when there is none.
            EXPECT_FALSE(r.error) << r.error->text;
            EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status;  // 409: registered by the row before
        }
    }
}

TEST_F(ClientTest, HttpsProxyTunnels) {
    const TestCA ca = makeCA(tmp);
    DevLedger ledger({"--tls-cert", ca.cert, "--tls-key", ca.key});
    Proxy proxy(tmp, ledger.port());
    // The line a tunnelled request must leave in the proxy's log. It names the ledger's own host
    // and port.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(ledger.port());
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool tunnelled;
    };
    const std::vector<Case> cases = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"https_proxy", {{"https_proxy", proxy.url()}}, true},
        {"NO_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"HTTP_PROXY is for http only", {{"HTTP_PROXY", proxy.url()}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This also removes SSL_CERT_FILE, so the test CA has to be named again for each row
        // before the proxy variables are added.
        clearClientEnv();
        ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
        for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        // The proxy's log grows over the rows; only what is added after this point belongs to the
        // current one.
        const auto before = proxy.log().size();
        const agent::PostResult r = post(ledger.url(), "register");
        // Every row must be answered, through the proxy or directly, so success alone does not
        // show the route; the log check below does. After the first row the agent is known to the
        // ledger, so 409 counts as an answer too.
        EXPECT_TRUE(r.status == 200 || r.status == 409) << (r.error ? r.error->text : r.body);
        EXPECT_EQ(proxy.log().substr(before).find(connect) != std::string::npos, c.tunnelled);
    }
}

}  // namespace
}  // namespace tarn::test
