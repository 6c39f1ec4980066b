/*
 * Checks how the attempt record is written, loaded and copied, and how posts are classed. The file
 * tests work in a scratch directory and compare bytes, modes and errors on the real file system.
 * The class test needs no network: small helpers build post results from a status and body or from
 * transport facts, and a table pairs each with the class that postClass must give.
 */
#include "agent/attempt.hpp"

#include <curl/curl.h>
#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

TEST(AttemptFile, ExactBytesAndRoundTrip) {
    test::ScratchDir dir{"attempt"};
    // The initializer is positional, so its values follow the order of Attempt's members; a member
    // inserted in the middle shifts them here and in the tables below. The numbers differ from
    // each other so that two swapped fields show up in the bytes.
    const Attempt a{kAddress,      "heartbeat",   1700000000456, false, 502, "ledger", "<b>&\"down\"\n",
                    1700000000123, 1699999999000, 1700000300456, 41,    57,  "+0800"};
    ASSERT_TRUE(saveAttempt(statedir::Dir(dir.path()), "", a));
    EXPECT_EQ(test::readFile(dir / "attempt.json"),
              "{\n"
              "  \"address\": \"" + kAddress + "\",\n"
              "  \"type\": \"heartbeat\",\n"
              "  \"atMs\": 1700000000456,\n"
              "  \"ok\": false,\n"
              "  \"http\": 502,\n"
              "  \"class\": \"ledger\",\n"
              "  \"error\": \"\\u003cb\\u003e\\u0026\\\"down\\\"\\n\",\n"
              "  \"lastOkMs\": 1700000000123,\n"
              "  \"startedMs\": 1699999999000,\n"
              "  \"nextMs\": 1700000300456,\n"
              "  \"seq\": 41,\n"
              "  \"ledgerSeq\": 57,\n"
              "  \"zone\": \"+0800\"\n"
              "}\n");
    EXPECT_EQ(test::fileMode(dir / "attempt.json"), 0644u);
    EXPECT_EQ(loadAttempt(statedir::Dir(dir.path())), a);
}

TEST(AttemptFile, LoadDegradesToZeroFieldByField) {
    test::ScratchDir dir{"attempt"};
    struct Case {
        std::optional<std::string> file;
        Attempt want;
    };
    // Only the bad member falls back to zero, its neighbours are kept. In the fourth row "ok" is a
    // string and "http" is written 1e2, so both stay zero although 1e2 equals 100, while lastOkMs
    // still loads as 5. In the last row 2147483648 is one more than a 32-bit integer holds, so
    // http is 0, and the second "type" wins. A byte order mark before the object costs the whole
    // record.
    for (const auto& [file, want] : std::initializer_list<Case>{
             {std::nullopt, {}},
             {"not json", {}},
             {"\xEF\xBB\xBF{\"ok\":true}", {}},
             {R"({"ADDRESS":"a","Class":"tls","ok":"yes","http":1e2,"lastOkMs":5,"nextMs":null,"x":[]})",
              {"a", "", 0, false, 0, "tls", "", 5, 0, 0, 0, 0, ""}},
             {R"({"seq":3,"LedgerSeq":9,"zone":800})", {"", "", 0, false, 0, "", "", 0, 0, 0, 3, 9, ""}},
             {R"({"http":2147483648,"atMs":-1,"type":"cycle","type":"register"})",
              {"", "register", -1, false, 0, "", "", 0, 0, 0, 0, 0, ""}},
         }) {
        SCOPED_TRACE(file.value_or("<absent>"));
        // Clears the previous row's file, or the row without one would load that instead. Removing
        // a file that does not exist is no error.
        std::filesystem::remove(dir / "attempt.json");
        if (file) test::writeFile(dir / "attempt.json", *file);
        EXPECT_EQ(loadAttempt(statedir::Dir(dir.path())), want);
    }
}

// Where the copy goes: statedir::attemptCopyPath (statedir/layout_test.cpp).
TEST(AttemptFile, PublicCopyBesideTheStatusCopy) {
    test::ScratchDir dir{"attempt"};
    const Attempt a{kAddress, "register", 1, true, 200, "", "", 1, 0, 0, 1, 0, "+0000"};
    // Neither www nor www/a exists yet, so this save also has to create the parents of the public
    // copy.
    ASSERT_TRUE(saveAttempt(statedir::Dir(dir.path()), dir / "www/a/status.json", a));
    EXPECT_EQ(test::readFile(dir / "www/a/status.attempt.json"), test::readFile(dir / "attempt.json"));
    EXPECT_EQ(test::fileMode(dir / "www/a/status.attempt.json"), 0644u);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. The
    // directory's expected mode depends on it: 022 leaves 0755, 077 leaves 0700. The files above
    // are expected to be 0644 under any mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(test::fileMode(dir / "www/a"), 0755u & ~mask);
}

// The page reads only the public copy: it is written also when the state directory refuses the
// record, and the state directory's failure is what the call returns.
TEST(AttemptFile, PublicCopyWrittenWhenTheStateDirectoryRefuses) {
    test::ScratchDir dir{"attempt"};
    // A directory in the place of the temporary file makes the write fail by file type and not by
    // permissions, so the test also holds when run as root.
    std::filesystem::create_directory(dir / "attempt.json.tmp");
    const Attempt a{kAddress, "cycle", 5, false, 0, "local", "open x: No space left on device", 1, 0, 0, 0, 0, "+0000"};
    const Status s = saveAttempt(statedir::Dir(dir.path()), dir / "www/status.json", a);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "open " + (dir / "attempt.json.tmp") + ": not a regular file");
    // Compared with the encoder's output, since the refused write left no attempt.json to compare
    // with.
    EXPECT_EQ(test::readFile(dir / "www/status.attempt.json"), encodeAttempt(a));
    EXPECT_FALSE(std::filesystem::exists(dir / "attempt.json"));
}

// The classes by their rules, first match first; the process tests produce each of them with a
// real failure.
TEST(PostClass, FromFactsInRuleOrder) {
    // An answer has a status and a body and no error, so postClass goes past its first test and
    // decides from these two.
    const auto answer = [](int status, std::string body) {
        return PostResult{status, std::move(body), std::nullopt, 7, true, {}};
    };
    // The error's text is the same in all failed rows, so only the facts and the sent flag can
    // make their classes differ.
    const auto failed = [](TransportFacts f, bool sent = true) {
        return PostResult{0, "", Error::msg("Post \"https://x\": whatever the words"), 7, sent, f};
    };
    TransportFacts proxied;
    proxied.viaProxy = true;
    proxied.tunnel = true;
    // Takes the facts by value, so direct, proxied and plainProxy stay unchanged and can be the
    // base of many rows.
    const auto with = [](TransportFacts f, int code, long connectCode = 0, long connects = 0) {
        f.curlCode = code;
        f.connectCode = connectCode;
        f.connects = connects;
        return f;
    };
    TransportFacts direct;
    TransportFacts plainProxy;
    plainProxy.viaProxy = true;
    TransportFacts unbuilt;
    unbuilt.built = false;
    // Cancelled and deadline share the curl code and the ended flag. The first also has cancelled
    // set and no connection made, and is expected as network; the second had one connection but no
    // CONNECT answer, which is the proxy's fault.
    TransportFacts cancelled = with(proxied, CURLE_ABORTED_BY_CALLBACK);
    cancelled.ended = cancelled.cancelled = true;
    TransportFacts deadline = with(proxied, CURLE_ABORTED_BY_CALLBACK, 0, 1);
    deadline.ended = true;

    // A failed handshake is told apart by the system error beside the same curl code: ECONNRESET
    // means network on a direct connection and proxy inside a tunnel, while 0 leaves it a TLS
    // failure. EPIPE while sending through a tunnel that already stood counts as network.
    TransportFacts reset = with(direct, CURLE_SSL_CONNECT_ERROR, 0, 1);
    reset.osErrno = ECONNRESET;
    TransportFacts tunnelReset = with(proxied, CURLE_SSL_CONNECT_ERROR, 200, 1);
    tunnelReset.osErrno = ECONNRESET;
    TransportFacts tunnelPipe = with(proxied, CURLE_SEND_ERROR, 200, 1);
    tunnelPipe.osErrno = EPIPE;
    TransportFacts tlsAlert = with(proxied, CURLE_SSL_CONNECT_ERROR, 200, 1);
    tlsAlert.osErrno = 0;

    // The type comes last with a default, so only the rows about a registration name it.
    struct Case {
        const char* name;
        PostResult r;
        std::string_view want;
        std::string_view type = "heartbeat";
    };
    // Holds the word "nonce" in an HTML attribute: a search of the raw body would take this page
    // for a sequence refusal.
    const std::string waf = "<html><head><script nonce=\"a1\">x()</script></head><body>Request blocked</body></html>";
    // Many rows come in pairs that differ in one thing. "Nonce too low" inside a JSON object is
    // sequence, but as plain text it is ledger. "REPLAY" counts in an object and not in an array.
    // An empty 404 is not-registered for a heartbeat and url for a registration. The JSON error
    // under status 500 mentions seq, yet is ledger because the status is not below 500.
    const std::vector<Case> cases = {
        {"accepted", answer(200, "{\"ok\":true}"), ""},
        {"ok:false on 200", answer(200, "{\"ok\":false}"), kLedger},
        {"the ledger's signature words first", answer(404, R"({"error":"bad signature, unknown agent"})"), kSignature},
        {"signature words in a 2xx refusal", answer(200, R"({"ok":false,"error":"signer unknown"})"), kSignature},
        {"not found", answer(404, ""), kNotRegistered},
        {"not found in the ledger's words", answer(400, R"({"error":"unknown agent"})"), kNotRegistered},
        {"a 404 page with any words", answer(404, "<h1>signature page not found</h1>"), kNotRegistered},
        {"a registration not found: the URL is wrong", answer(404, ""), kUrl, "register"},
        {"a registration's route not found", answer(400, R"({"error":"route not found"})"), kUrl, "register"},
        {"a registration refused otherwise", answer(400, R"({"error":"label too long"})"), kLedger, "register"},
        {"sequence", answer(409, "{\"ok\":false,\"error\":\"seq 3 is not above 5\",\"lastSeq\":5}"), kSequence},
        {"a nonce word", answer(400, R"({"error":"Nonce too low"})"), kSequence},
        {"replay", answer(403, R"(["REPLAY"])"), kLedger},
        {"replay in an object", answer(403, R"({"e":"REPLAY"})"), kSequence},
        {"409 of a registration without words", answer(409, "agent already registered"), kLedger},
        {"other answers", answer(503, "down"), kLedger},
        {"a firewall's block page", answer(403, waf), kLedger},
        {"a load balancer's 502 page", answer(502, "<p>Please retry subsequent requests</p>"), kLedger},
        {"a maintenance page", answer(503, "Service recovering from a signature outage"), kLedger},
        {"a gateway's text", answer(404, "upstream host not found"), kNotRegistered},
        {"a gateway's text to a registration", answer(502, "upstream host not found"), kLedger, "register"},
        {"the ledger's JSON under a 5xx", answer(500, R"({"error":"seq store unavailable"})"), kLedger},
        {"plain text with the words", answer(400, "Nonce too low"), kLedger},
        {"nothing sent", failed(direct, false), kLocal},
        {"request not made", failed(unbuilt), kLocal},
        {"connection refused", failed(with(direct, CURLE_COULDNT_CONNECT)), kNetwork},
        {"name not resolved", failed(with(direct, CURLE_COULDNT_RESOLVE_HOST)), kNetwork},
        {"certificate refused", failed(with(direct, CURLE_PEER_FAILED_VERIFICATION, 0, 1)), kTls},
        {"handshake failed", failed(with(direct, CURLE_SSL_CONNECT_ERROR, 0, 1)), kTls},
        {"handshake reset", failed(reset), kNetwork},
        {"handshake reset inside the proxy's tunnel", failed(tunnelReset), kProxy},
        {"tunnel broken while sending", failed(tunnelPipe), kNetwork},
        {"TLS alert inside the tunnel", failed(tlsAlert), kTls},
        {"no CA bundle", failed(with(direct, CURLE_SSL_CACERT_BADFILE)), kTls},
        {"proxy name not resolved", failed(with(plainProxy, CURLE_COULDNT_RESOLVE_PROXY)), kProxy},
        {"proxy refused the connection", failed(with(plainProxy, CURLE_COULDNT_CONNECT)), kProxy},
        {"proxy did not answer in time", failed(with(plainProxy, CURLE_OPERATION_TIMEDOUT)), kProxy},
        {"ledger behind the proxy slow", failed(with(plainProxy, CURLE_OPERATION_TIMEDOUT, 0, 1)), kNetwork},
        {"CONNECT answered 403", failed(with(proxied, CURLE_RECV_ERROR, 403, 1)), kProxy},
        {"CONNECT unanswered", failed(with(proxied, CURLE_RECV_ERROR, 0, 1)), kProxy},
        {"tunnel stood, certificate refused", failed(with(proxied, CURLE_PEER_FAILED_VERIFICATION, 200, 1)), kTls},
        {"tunnel stood, connection dropped", failed(with(proxied, CURLE_GOT_NOTHING, 200, 1)), kNetwork},
        {"deadline before the tunnel stood", failed(deadline), kProxy},
        {"cancelled", failed(cancelled), kNetwork},
    };
    for (const Case& c : cases) {
        // Puts the row's name into a failure's message, as the expectation alone does not tell
        // which row it was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(postClass(c.type, c.r), c.want);
    }
}

}  // namespace
}  // namespace tarn::agent
