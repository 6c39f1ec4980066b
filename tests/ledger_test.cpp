// The agent against the development ledger, through the real tarn-ledger binary: once, the
// register/heartbeat transitions, how answers are explained, transport details (gzip,
// redirects, oversize bodies, dropped connections, proxies), health, and the daemon wake-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_setup.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

using nlohmann::json;

constexpr const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// Stands between the post type and the detail in a stored error, with both spaces being part of
// it. The detail varies, so tests compare only up to and including this text.
constexpr const char* kNetworkFailure = " 网络失败 ";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads the sequence number out of a recorded request. The payload starts after the body's first
// 11 characters and ends before the last ,"sig": in it, so the slice between them must itself be
// valid JSON with a seq field. rfind keeps the same text inside the payload from ending the slice
// early.
std::int64_t payloadSeq(const json& request) {
    const std::string body = request["body"];
    const auto sig = body.rfind(",\"sig\":");
    return json::parse(body.substr(11, sig - 11))["seq"].get<std::int64_t>();
}

// Each test gets its own ledger and state directory, and runs the real program as a child process.
// Results are therefore read from outside: exit status, output, the files in dir and the requests
// the ledger recorded.
class LedgerTest : public ::testing::Test {
protected:
    ScratchDir tmp;
    DevLedger ledger;
    // Not constant: restart() points it at another directory, and once(), state() and configure()
    // use whichever one is current.
    std::string dir = tmp / "state";

    void SetUp() override {
        writeFile(tmp / "key.hex", std::string(kKeyHex) + "\n");
        ASSERT_EQ(tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"}, clientEnv()).status, 0);
        configure("office", ledger.url());
    }
    // Also used in the middle of a test to change the label or the ledger of a directory that is
    // already in use. The public status file stays under tmp even when dir has moved.
    void configure(const std::string& label, const std::string& api) {
        const auto o = tarn({"config", "--dir", dir, "--label", label, "--api", api, "--public-status",
                             tmp / "www/status.json"},
                            clientEnv());
        ASSERT_EQ(o.status, 0) << o.err;
    }
    // A fresh state directory for the same key and configuration, and a ledger that has
    // forgotten the agent.
    void restart(const ScratchDir& fresh) {
        // The copy is taken from the directory SetUp made, not from the current dir, so a label
        // changed in one row does not reach the next. Only four files are copied, leaving out
        // state.json, and sequence numbers start again at 1. The caller must keep fresh alive as
        // long as dir is in use.
        const std::string first = tmp / "state";
        dir = fresh / "state";
        std::filesystem::create_directory(dir);
        for (const char* f : {"key.json", "key.pass", "address.txt", "config.json"})
            std::filesystem::copy_file(first + "/" + f, dir + "/" + f);
        ASSERT_EQ(httpCall(ledger.port(), "POST", "/_control", R"({"forget":true,"clear":true})").status, 200);
        ASSERT_EQ(httpCall(ledger.port(), "DELETE", "/_requests").status, 200);
    }
    // Runs one cycle in the current dir. Callers pass their own options only to change the child's
    // environment.
    Outcome once(const Options& opts = clientEnv()) { return tarn({"once", "--dir", dir}, opts); }
    json state() const { return json::parse(readFile(dir + "/state.json")); }
    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const auto& r : ledger.requests()) p.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return p;
    }
};

TEST_F(LedgerTest, FirstOnceRegistersThenHeartbeatsAndPublishes) {
    const Outcome o = once();
    EXPECT_EQ(o.status, 0) << o.err;
    // A successful run prints nothing on either stream.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");

    const json st = state();
    EXPECT_EQ(st["registered"], true);
    EXPECT_EQ(st["registeredLabel"], "office");
    EXPECT_EQ(st["lastOK"], true);
    EXPECT_EQ(st["lastHTTP"], 200);
    EXPECT_EQ(st["lastError"], "");
    // One number for the registration and one for the heartbeat.
    EXPECT_EQ(st["seq"], 2);
    EXPECT_GT(st["lastHeartbeatMs"].get<std::int64_t>(), 0);

    const std::string status = readFile(dir + "/status.json");
    EXPECT_EQ(json::parse(status)["seq"], 2);
    // The public copy must equal the private status file byte for byte, not just hold the same
    // values.
    EXPECT_EQ(readFile(tmp / "www/status.json"), status);
    const std::string env = readFile(dir + "/status.env");
    // Searching for several lines in one piece also fixes their order and that nothing comes
    // between them.
    EXPECT_NE(env.find("REGISTERED=1\nLAST_OK=1\nLAST_HTTP=200\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LAST_ERROR=\nSEQ=2\n"), std::string::npos) << env;

    const json reqs = ledger.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Takes 0x and 40 hex digits, 42 characters, and leaves out whatever follows the address in
    // the file.
    const std::string address = readFile(dir + "/address.txt").substr(0, 42);
    for (size_t i = 0; i < 2; ++i) {
        const json& r = reqs[i];
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], i == 0 ? "/register" : "/heartbeat");
        EXPECT_EQ(r["verified"], true);  // byte-exact envelope, canonical payload, signer = agent
        EXPECT_EQ(r["status"], 200);
        EXPECT_EQ(payloadSeq(r), static_cast<std::int64_t>(i + 1));
        const std::string body = r["body"];
        EXPECT_NE(body.find("\"agent\":\"" + address + "\""), std::string::npos);

        std::map<std::string, std::string> headers;
        for (const auto& h : r["headers"]) {
            std::string name = h[0];
            // Header names do not depend on case, so they are lowered before comparison. A
            // repeated name is caught here because the map would otherwise quietly keep only the
            // last value.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            EXPECT_FALSE(headers.contains(name)) << "repeated header " << name;
            headers[name] = h[1];
        }
        // Comparing the whole map means that a header added by the HTTP library fails the test
        // just as a missing one does.
        EXPECT_EQ(headers, (std::map<std::string, std::string>{
                               {"host", "127.0.0.1:" + std::to_string(ledger.port())},
                               {"content-type", "application/json"},
                               {"accept", "application/json"},
                               {"user-agent", "tarn_ledger/1.0.0 (merlin-hnd)"},
                               {"content-length", std::to_string(body.size())},
                               {"accept-encoding", "gzip"},
                           }));
    }
    EXPECT_NE(ledger.log().find("POST /heartbeat -> 200 agent=" + address + " seq=2 verified"), std::string::npos)
        << ledger.log();
}

// Every row of the registration table: what the ledger answers, what the state becomes and
// which requests the cycle made.
TEST_F(LedgerTest, RegistrationAndHeartbeatTransitions) {
    // Forgotten: the ledger holds the agent but state.json is gone.
    enum class Start { Fresh, Forgotten, Registered, OlderLabel };
    struct Case {
        const char* name;
        Start start;
        json rules;
        bool registered;
        const char* label;
        bool lastOK;
        int lastHTTP;
        std::string lastError;  // a prefix when it ends in kNetworkFailure
        std::vector<std::string> sent;
    };
    // An empty rules array leaves the ledger to answer by itself. A refused registration stops the
    // cycle only when the agent has none at all; with an older label still registered, the
    // heartbeat goes out and its result is what the state shows.
    const std::vector<Case> cases = {
        {"register 409 counts as registered", Start::Forgotten, json::array(),
         true, "office", true, 200, "", {"POST /register", "POST /heartbeat"}},
        {"register body saying the agent exists", Start::Forgotten,
         {{{"path", "register"}, {"status", 400}, {"body", "Agent EXISTS"}}},
         true, "office", true, 200, "", {"POST /register", "POST /heartbeat"}},
        {"register refused: no heartbeat", Start::Fresh, {{{"path", "register"}, {"status", 500}, {"body", "boom"}}},
         false, "", false, 500, "boom", {"POST /register"}},
        {"register unanswered: no heartbeat", Start::Fresh, {{{"path", "register"}, {"drop", true}}},
         false, "", false, 0, std::string("register") + kNetworkFailure, {"POST /register"}},
        {"heartbeat accepted", Start::Registered, json::array(), true, "office", true, 200, "", {"POST /heartbeat"}},
        {"heartbeat 404 clears registration", Start::Registered, {{{"path", "heartbeat"}, {"status", 404}}},
         false, "office", false, 404, "账本上还没有这个代理", {"POST /heartbeat"}},
        {"heartbeat ok:false on 200", Start::Registered,
         {{{"path", "heartbeat"}, {"status", 200}, {"body", "{\"OK\" :  false, \"error\":\"paused\"}"}}},
         true, "office", false, 200, "{\"OK\" :  false, \"error\":\"paused\"}", {"POST /heartbeat"}},
        {"heartbeat unanswered keeps registration", Start::Registered, {{{"path", "heartbeat"}, {"drop", true}}},
         true, "office", false, 0, std::string("heartbeat") + kNetworkFailure, {"POST /heartbeat"}},
        {"new label registered", Start::OlderLabel, json::array(), true, "annex", true, 200, "",
         {"POST /register", "POST /heartbeat"}},
        {"new label refused: heartbeat under the old one", Start::OlderLabel,
         {{{"path", "register"}, {"status", 503}, {"body", "try later"}}},
         true, "office", true, 200, "", {"POST /register", "POST /heartbeat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir fresh;
        restart(fresh);
        // Each start but Fresh begins with a normal run, which registers the agent as office and
        // uses up numbers 1 and 2.
        if (c.start != Start::Fresh) {
            ASSERT_EQ(once().status, 0);
        }
        // Changed after that run, so the configuration says annex while the state still says
        // office.
        if (c.start == Start::OlderLabel) configure("annex", ledger.url());
        // Only state.json goes. The ledger still knows the agent, and the sequence counter is kept
        // apart from this file, so numbering carries on after 2.
        if (c.start == Start::Forgotten) ::unlink((dir + "/state.json").c_str());
        const auto before = ledger.requests().size();
        // With no earlier heartbeat in the state there is no time to read, and in these two starts
        // state.json does not even exist.
        const std::int64_t heartbeatBefore = c.start == Start::Fresh || c.start == Start::Forgotten
                                                 ? 0
                                                 : state()["lastHeartbeatMs"].get<std::int64_t>();
        // Set only after the preparing run, which would otherwise use up the rule.
        ledger.rules(c.rules);

        const Outcome o = once();
        // A refusal or a dropped connection is not an error of the command: it exits with 0,
        // prints nothing and leaves the outcome in the state.
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out + o.err, "");
        const json st = state();
        EXPECT_EQ(st["registered"], c.registered);
        EXPECT_EQ(st["registeredLabel"], c.label);
        EXPECT_EQ(st["lastOK"], c.lastOK);
        EXPECT_EQ(st["lastHTTP"], c.lastHTTP);
        const std::string lastError = st["lastError"];
        if (c.lastError.ends_with(kNetworkFailure)) EXPECT_TRUE(lastError.starts_with(c.lastError)) << lastError;
        else EXPECT_EQ(lastError, c.lastError);
        const bool heartbeatSent = c.sent.back() == "POST /heartbeat";
        // The time moves on for refused and unanswered heartbeats too, so it records the last
        // attempt, not the last success. When the cycle stopped at the registration, it must stay
        // as it was.
        if (heartbeatSent) EXPECT_GT(st["lastHeartbeatMs"].get<std::int64_t>(), heartbeatBefore);
        else EXPECT_EQ(st["lastHeartbeatMs"].get<std::int64_t>(), heartbeatBefore);

        auto all = paths();
        // Drops the requests of the preparing run and compares method, path and order of the rest.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.sent);
        // One number per request, answered or not.
        EXPECT_EQ(st["seq"], (c.start == Start::Fresh ? 0 : 2) + static_cast<int>(c.sent.size()));
    }
}

// Each row spoils one cycle, then checks that the next one registers and sends a heartbeat without
// any help.
TEST_F(LedgerTest, RegistrationIsRetriedOnTheNextCycle) {
    struct Case {
        const char* name;
        json rules;
        std::vector<std::string> next;
    };
    const std::vector<Case> cases = {
        {"after a heartbeat 404", {{{"path", "heartbeat"}, {"status", 404}}}, {"POST /register", "POST /heartbeat"}},
        {"after a refused registration", {{{"path", "register"}, {"status", 500}}}, {"POST /register", "POST /heartbeat"}},
        {"after an unreachable ledger", {{{"path", "register"}, {"drop", true}}}, {"POST /register", "POST /heartbeat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir fresh;
        restart(fresh);
        // The rule applies to a single request, so the second run meets a ledger that answers
        // normally.
        ledger.rules(c.rules);
        ASSERT_EQ(once().status, 0);
        // Taken between the two runs, so that only the second one's requests are compared.
        const auto before = ledger.requests().size();
        ASSERT_EQ(once().status, 0);
        auto all = paths();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.next);
        EXPECT_EQ(state()["registered"], true);
        EXPECT_EQ(state()["lastOK"], true);
    }
}

// How a heartbeat's answer becomes the last error, one row per line of the explanation table.
TEST_F(LedgerTest, AnswersAreExplained) {
    // Made of 100 + 1 + 99 + 1 + 99 = 300 characters. The expected text is 100 a's, a space and 59
    // b's, 160 in all: line breaks become spaces and the rest is cut off.
    const std::string threeLines = std::string(100, 'a') + "\n" + std::string(99, 'b') + "\n" + std::string(99, 'c');
    struct Case {
        const char* name;
        json rule;
        int lastHTTP;
        std::string lastError;
    };
    // The first row shows that the body's words win over the status, since a plain 404 would be
    // explained as an unknown agent. Words are matched in either case. In the 4096-byte row the
    // words after the cap have no effect, and the x's are cut to 160 like other long text.
    const std::vector<Case> cases = {
        {"signature words come first", {{"status", 404}, {"body", "Bad SIGNATURE"}}, 404, "签名被拒绝"},
        {"the ledger's own 401", {{"status", 401}, {"body", "{\"ok\":false,\"error\":\"signer does not recover\"}"}},
         401, "签名被拒绝"},
        {"unknown agent in a 500", {{"status", 500}, {"body", "No such agent"}}, 500, "账本上还没有这个代理"},
        {"empty body", {{"status", 502}}, 502, "http 502"},
        {"white space only", {{"status", 500}, {"body", " \n \n"}}, 500, ""},
        {"long body on three lines", {{"status", 502}, {"body", threeLines}}, 502,
         std::string(100, 'a') + " " + std::string(59, 'b')},
        {"gzip-compressed answer is undone", {{"status", 502}, {"body", "zipped words"}, {"gzip", true}}, 502,
         "zipped words"},
        {"body beyond 4096 bytes is not read",
         {{"status", 502}, {"body", std::string(4096, 'x') + "not found"}}, 502, std::string(160, 'x')},
        {"the key's digits are redacted", {{"status", 500}, {"body", "leak 0x" + upper(kKeyHex) + " " + kKeyHex}}, 500,
         "leak 0x[redacted] [redacted]"},
    };
    // Registers the agent first, so that the rows below are about heartbeats. If a row clears the
    // registration, the next run registers again before its heartbeat; the rule is tied to the
    // heartbeat path and so is still there for it.
    ASSERT_EQ(once().status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json rule = c.rule;
        rule["path"] = "heartbeat";
        ledger.rules({rule});
        ASSERT_EQ(once().status, 0);
        const json st = state();
        EXPECT_EQ(st["lastHTTP"], c.lastHTTP);
        EXPECT_EQ(st["lastError"], c.lastError);
        EXPECT_EQ(st["lastOK"], false);
        EXPECT_EQ(json::parse(readFile(dir + "/status.json"))["lastError"], c.lastError);
        // The line break at the end makes this a check of the whole value: for the white-space row
        // it looks for an empty LAST_ERROR, not merely for the name.
        EXPECT_NE(readFile(dir + "/status.env").find("LAST_ERROR=" + c.lastError + "\n"), std::string::npos);
        for (const char* file : {"/state.json", "/status.json", "/status.env"}) {
            // The key is searched for in both cases because the last row sends it in both, and
            // redaction has to catch each.
            const std::string text = readFile(dir + file);
            EXPECT_EQ(text.find(kKeyHex), std::string::npos) << file;
            EXPECT_EQ(text.find(upper(kKeyHex)), std::string::npos) << file;
        }
    }
}

TEST_F(LedgerTest, UnreachableLedgerIsANetworkFailure) {
    // Points the agent at a port that the helper reported as free, so the request gets no HTTP
    // answer.
    configure("office", "http://127.0.0.1:" + std::to_string(freePort()));
    const Outcome o = once();
    EXPECT_EQ(o.status, 0) << o.err;
    const json st = state();
    const std::string err = st["lastError"];
    EXPECT_TRUE(err.starts_with(std::string("register") + kNetworkFailure)) << err;
    // The limit counts characters while size() counts bytes. The Chinese characters in the message
    // take three bytes each in UTF-8, so 160 characters can take up to 480 bytes here.
    EXPECT_LE(json::parse(readFile(dir + "/status.json"))["lastError"].get<std::string>().size(), 160u * 3);
    EXPECT_EQ(st["lastHTTP"], 0);
    EXPECT_EQ(st["registered"], false);
    // The number is used up even though no ledger saw the request.
    EXPECT_EQ(st["seq"], 1);
}

// After 301, 302 or 303 the client goes on with a GET that has no body; after 307 or 308 it must
// repeat the POST unchanged.
TEST_F(LedgerTest, RedirectsKeepOrDropThePost) {
    struct Case {
        int code;
        bool repeatsPost;
    };
    for (auto [code, repeatsPost] : std::initializer_list<Case>{{301, false}, {302, false}, {303, false}, {307, true}, {308, true}}) {
        SCOPED_TRACE(code);
        ScratchDir fresh;
        restart(fresh);
        const auto before = ledger.requests().size();
        ledger.rules({{{"path", "register"}, {"redirect", code}, {"location", "/moved/register"}}});
        ASSERT_EQ(once().status, 0);
        const json reqs = ledger.requests();
        // Both are references into reqs, a local copy that must live as long as they do. The first
        // is the original post, the second the request made after the redirect.
        const json& first = reqs[before];
        const json& second = reqs[before + 1];
        EXPECT_EQ(second["path"], "/moved/register");
        const json st = state();
        if (repeatsPost) {
            EXPECT_EQ(second["method"], "POST");
            // The same bytes mean the same signature and sequence number, so following the
            // redirect takes no new number.
            EXPECT_EQ(second["body"], first["body"]);
            EXPECT_EQ(second["verified"], true);
            EXPECT_EQ(st["registered"], true);
            EXPECT_EQ(st["lastOK"], true);
        } else {
            EXPECT_EQ(second["method"], "GET");
            EXPECT_EQ(second["body"], "");
            EXPECT_EQ(st["registered"], false);
            // The ledger answers the GET with 405, which is treated like any refused registration:
            // the agent stays unregistered and no heartbeat hides this status.
            EXPECT_EQ(st["lastHTTP"], 405);
        }
    }
}

TEST_F(LedgerTest, RedirectsThatCannotBeFollowedAreFailures) {
    struct Case {
        const char* name;
        json rule;
        size_t requests;
    };
    // With times set to 0 the rule keeps applying, so the ledger redirects to itself without end.
    // The client gives up after the first request and ten redirects, 11 in all. The ftp address is
    // not followed, so the ledger sees only the original post.
    const std::vector<Case> cases = {
        {"more than ten", {{"path", "register"}, {"times", 0}, {"redirect", 307}, {"location", "/register"}}, 11},
        {"to another protocol", {{"path", "register"}, {"redirect", 302}, {"location", "ftp://127.0.0.1/x"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ledger for each row starts with no recorded requests, so the count below is the row's
        // own, and the endless rule goes away with it.
        DevLedger own;
        configure("office", own.url());
        own.rules({c.rule});
        ASSERT_EQ(once().status, 0);
        const json st = state();
        // The ledger did answer, with a redirect, but a chain that cannot be completed is stored
        // as status 0, like a connection that failed.
        EXPECT_EQ(st["lastHTTP"], 0);
        EXPECT_TRUE(st["lastError"].get<std::string>().starts_with(std::string("register") + kNetworkFailure));
        EXPECT_EQ(own.requests().size(), c.requests);
    }
}

// A POST whose connection dies before an answer is never sent again: the ledger sees each
// sequence number once.
TEST_F(LedgerTest, DroppedConnectionIsNotRetried) {
    ledger.rules({{{"path", "heartbeat"}, {"drop", true}}});
    // Registers with number 1, then sends heartbeat 2, whose connection is dropped.
    ASSERT_EQ(once().status, 0);
    EXPECT_EQ(state()["lastHTTP"], 0);
    // Losing the answer does not clear the registration, so the next run sends only a heartbeat.
    EXPECT_EQ(state()["registered"], true);
    ASSERT_EQ(once().status, 0);
    std::vector<std::int64_t> seqs;
    for (const auto& r : ledger.requests()) seqs.push_back(payloadSeq(r));
    // A second sending by the client or its HTTP library would show up as another 2. The lost
    // number is not used again: the next heartbeat has 3.
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(state()["lastOK"], true);
}

TEST_F(LedgerTest, ProxyFromTheEnvironment) {
    Proxy proxy(tmp);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool viaProxy;
    };
    // Each row checks which variables count for a plain http address. The CGI row matters because
    // a CGI server passes request headers on as HTTP_ variables, so HTTP_PROXY may hold a value
    // sent by a web client; REQUEST_METHOD is the sign of CGI.
    const std::vector<Case> cases = {
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
        {"http_proxy", {{"http_proxy", proxy.url()}}, true},
        {"NO_PROXY names the ledger", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.org,127.0.0.1"}}, false},
        {"no_proxy names the ledger", {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
        {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", proxy.url()}}, false},
        {"upper-case HTTP_PROXY is ignored under CGI", {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options opts = clientEnv();
        opts.env = c.env;
        // A variable the row sets must not also stay on the list of variables to remove from the
        // child.
        std::erase_if(opts.unsetEnv, [&](const std::string& n) { return c.env.contains(n); });
        const auto before = ledger.requests().size();
        const auto proxied = proxy.log().size();
        ASSERT_EQ(once(opts).status, 0);
        // The heartbeat has to succeed by either route, so the checks below are about the route
        // alone.
        EXPECT_EQ(state()["lastOK"], true);
        const json reqs = ledger.requests();
        ASSERT_GT(reqs.size(), before);
        bool via = false;
        // The ledger sees a Via header only on requests passed on by the proxy. The last request
        // is a heartbeat in every row, with or without a registration before it.
        for (const auto& h : reqs.back()["headers"]) via |= h[0] == "Via";
        EXPECT_EQ(via, c.viaProxy);
        // The same question asked from the other side: the proxy's own log must name the heartbeat
        // exactly when the ledger saw it come through the proxy.
        EXPECT_EQ(proxy.log().substr(proxied).find("heartbeat") != std::string::npos, c.viaProxy);
    }
}

TEST_F(LedgerTest, HealthPrintsTheBody) {
    // The slashes at the end of the base must be removed, or the path recorded below would not be
    // exactly /health.
    Outcome o = tarn({"health", "--api", ledger.url() + "//"}, clientEnv());
    EXPECT_EQ(o.status, 0) << o.err;
    // No cycle has run in this test, so the ledger counts no agents: importing a key does not
    // register it.
    EXPECT_EQ(o.out, "{\"agents\":0,\"ok\":true,\"service\":\"tarn-devledger\"}\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ledger.requests().back()["path"], "/health");

    ledger.rules({{{"path", "health"}, {"status", 503}, {"body", "down"}}});
    o = tarn({"health", "--api", ledger.url()}, clientEnv());
    EXPECT_EQ(o.status, 1);
    // The body goes to standard output even when the status is an error. The status itself goes to
    // standard error, so the two can be told apart, and the exit status is 1.
    EXPECT_EQ(o.out, "down\n");
    EXPECT_EQ(o.err, "health http 503\n");
}

// While another process holds the daemon lock, once wakes the daemon named in the PID file,
// but only when that process is tarn-ledger itself.
TEST_F(LedgerTest, OnceSignalsOnlyThisProgram) {
    const int fd = ::open((dir + "/daemon.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The test holds the lock itself, which makes once believe that a daemon is running. LOCK_NB
    // makes a lock held elsewhere fail the test instead of blocking it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // A live process of another program, so the refusal cannot come from the PID being dead.
    Child bystander({"sleep", "30"});

    struct Case {
        const char* name;
        std::string pidFile;
        std::string err;
    };
    // Zero must be turned down like text that is no number: kill() with PID 0 signals the caller's
    // whole process group.
    const std::vector<Case> cases = {
        {"an unrelated process", std::to_string(bystander.pid()) + "\n",
         "pid " + std::to_string(bystander.pid()) + " from the pid file is not a tarn-ledger daemon; not signalled\n"},
        {"no number", "daemon\n", "daemon pid missing\n"},
        {"zero", "0\n", "daemon pid missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/pid", c.pidFile, 0644);
        const Outcome o = once();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        // Shows that once did not end the process it refused to signal.
        EXPECT_TRUE(bystander.running());
    }
    // With the lock held elsewhere, once leaves the posting to the daemon and does not run a cycle
    // of its own, even when it cannot wake that daemon.
    EXPECT_TRUE(ledger.requests().empty());
    ::close(fd);
}

TEST_F(LedgerTest, OnceWakesTheRunningDaemon) {
    Child daemon = startTarn({"run", "--dir", dir}, clientEnv());
    // Waits for the end of the daemon's first cycle, so that the next heartbeat can be put down to
    // the wake-up.
    ASSERT_TRUE(daemon.waitForOutput("heartbeat http=200 seq=2", std::chrono::seconds(20))) << daemon.out() << daemon.err();
    const Outcome o = once();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    // The line appears in the daemon's output, so the daemon made the post with the next number,
    // and once only signalled it.
    EXPECT_TRUE(daemon.waitForOutput("heartbeat http=200 seq=3", std::chrono::seconds(20))) << daemon.out();
    daemon.signal(SIGTERM);
    // SIGTERM must lead to an orderly end with status 0, not to death by signal.
    EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 0);
}

// The shared /tmp/tarn_ledger.pid names whichever daemon started last: once falls back to it
// only when the process it names works on once's own state directory.
TEST_F(LedgerTest, OnceWakesOnlyADaemonOfItsOwnDirectory) {
    Child first = startTarn({"run", "--dir", dir}, clientEnv());
    ASSERT_TRUE(first.waitForOutput("heartbeat http=200 seq=2", std::chrono::seconds(20))) << first.out() << first.err();
    // A second directory with a key of its own from init, using the same ledger. Its daemon is a
    // real one of this program, so only the directory can tell the two apart.
    const std::string other = tmp / "other";
    ASSERT_EQ(tarn({"init", "--dir", other}).status, 0);
    ASSERT_EQ(tarn({"config", "--dir", other, "--api", ledger.url()}).status, 0);
    Child second = startTarn({"run", "--dir", other}, clientEnv());
    ASSERT_TRUE(second.waitForOutput(" heartbeat http=200 seq=2", std::chrono::seconds(20))) << second.out();
    // Without the directory's own PID file, once has to turn to the shared one.
    ASSERT_EQ(::unlink((dir + "/pid").c_str()), 0);

    // Names the wrong daemon on purpose: a running tarn-ledger process, but one that works on the
    // other directory.
    writeFile("/tmp/tarn_ledger.pid", std::to_string(second.pid()) + "\n", 0644);
    const Outcome wrong = once();
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("pid ")) << wrong.err;
    EXPECT_NE(wrong.err.find(" from /tmp/tarn_ledger.pid is not the daemon of " + dir), std::string::npos)
        << wrong.err;
    // There is no event to wait for when nothing should happen, so a wrongly sent signal gets one
    // second to show itself as a third heartbeat.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(second.out().find("seq=3"), std::string::npos) << second.out();

    // Named in the shared file (a daemon elsewhere may write it again meanwhile: try a few times).
    Outcome right;
    // The file is written again before each attempt, because another daemon may have replaced the
    // PID since the last one. The loop stops at the first run that succeeds.
    for (int attempt = 0; attempt < 3 && right.status != 0; ++attempt) {
        writeFile("/tmp/tarn_ledger.pid", std::to_string(first.pid()) + "\n", 0644);
        right = once();
    }
    EXPECT_EQ(right.status, 0) << right.err;
    // The heartbeat in the first daemon's own output proves that the signal reached the right
    // process.
    EXPECT_TRUE(first.waitForOutput("heartbeat http=200 seq=3", std::chrono::seconds(20))) << first.out();
    // Both daemons are stopped and waited for before the fixture removes the directories they work
    // in.
    for (Child* d : {&first, &second}) {
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait(std::chrono::seconds(20)), 0);
    }
}

}  // namespace
}  // namespace tarn::test
