/*
 * Pins the parts of the ledger conversation that need no network: quoting, the envelope, the
 * classifiers, the answer parser and the stored error text. Where a test walks a table, a trace
 * names the row, so a failure points to its input. The tables vary status, wording and letter case
 * to show which of them decides. Nothing here posts, signs or touches a state directory.
 */
#include "agent/api.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

TEST(JsonQuote, EscapesOnlyControlsQuoteAndBackslash) {
    struct Case {
        std::string_view in, want;
    };
    // The NUL row needs its explicit length, since a view made from the bare literal would be
    // empty. DEL, 0xff and the two bytes of é stay raw because they are not below 0x20.
    for (auto [in, want] : std::initializer_list<Case>{
             {"0xab12", "\"0xab12\""},
             {"a\tb\"c\\d", "\"a\\u0009b\\\"c\\\\d\""},
             {"\n\x1f", "\"\\u000a\\u001f\""},
             {std::string_view("\0", 1), "\"\\u0000\""},
             {"é\x7f\xff/<&", "\"é\x7f\xff/<&\""},
             {"", "\"\""},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(jsonQuote(in), want);
    }
}

TEST(Envelope, EmbedsThePayloadAndQuotesTheSignature) {
    EXPECT_EQ(envelope(R"({"a":1})", "0xab"), R"({"payload":{"a":1},"sig":"0xab"})");
}

TEST(Classifiers, ReadStatusAndBody) {
    // One flag per classifier, each judged on its own: a 200 saying "cannot RECOVERY" is both ok
    // and badSig, while a 400 with "EXISTS" sets none because "agent" is missing.
    struct Case {
        int status;
        std::string_view body;
        bool ok, already, notFound, badSig;
    };
    // Only the space character is squeezed out, so a line feed or tab before false keeps the reply
    // accepted. Words match as substrings in any order, as "agents: it exists" shows.
    for (auto c : std::initializer_list<Case>{
             {200, "", true, false, false, false},
             {299, "{\"ok\":true}", true, false, false, false},
             {300, "", false, false, false, false},
             {199, "", false, false, false, false},
             {200, "{\"OK\" :  FALSE}", false, false, false, false},
             {200, "{\"ok\":\nfalse}", true, false, false, false},
             {200, "{\"ok\":\tfalse}", true, false, false, false},
             {409, "", false, true, false, false},
             {400, "Agent exists", false, true, false, false},
             {400, "EXISTS", false, false, false, false},
             {400, "agents: it exists", false, true, false, false},
             {500, "Already there", false, true, false, false},
             {404, "", false, false, true, false},
             {500, "No such agent", false, false, true, false},
             {400, "agent not registered", false, false, true, false},
             {400, "UNKNOWN AGENT", false, false, true, false},
             {400, "page not found", false, false, true, false},
             {401, "bad signatures", false, false, false, true},
             {200, "cannot RECOVERY", true, false, false, true},
             {400, "signer", false, false, false, true},
             {400, "S\xC4\xB0GNER", false, false, false, true},  // U+0130 lower-cases to i
             {400, "\xE2\x84\xAA" "nown", false, false, false, false},
             {400, "UN\xE2\x84\xAA" "NOWN AGENT", false, false, true, false},  // KELVIN SIGN to k
         }) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
        EXPECT_EQ(httpOK(c.status, c.body), c.ok);
        EXPECT_EQ(already(c.status, c.body), c.already);
        EXPECT_EQ(notFound(c.status, c.body), c.notFound);
        EXPECT_EQ(badSig(c.body), c.badSig);
    }
}

TEST(Classifiers, SeqRefusedNeedsAFailureAndItsWords) {
    struct Case {
        int status;
        std::string_view body;
        bool refused;
    };
    // A 409 needs the words as well: with "agent already registered" or an empty body it is no
    // sequence refusal. Status 199 counts as a failure, 299 as a success.
    for (auto c : std::initializer_list<Case>{
             {409, "{\"ok\":false,\"error\":\"seq 3 is not above 5\",\"lastSeq\":5}", true},
             {400, "SEQUENCE number too low", true},
             {400, "bad nonce", true},
             {403, "Replay detected", true},
             {409, "agent already registered", false},
             {409, "", false},
             {200, "seq 3", false},
             {299, "replay", false},
             {199, "nonce", true},
         }) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
        EXPECT_EQ(seqRefused(c.status, c.body), c.refused);
    }
}

TEST(Explain, FirstMatchingRowWins) {
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    Redactor redactor;
    redactor.add(key);
    const std::string lines = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n" + std::string(100, 'c');
    // Owns its strings because several rows are built at run time, such as "bad " + key; views of
    // those would dangle.
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::optional<Error> error;
        std::string want;
    };
    // The limit counts characters, not bytes: "heartbeat", a space, four Chinese characters and a
    // space make 15, leaving 145 for the error. In the three-line row, 100 and one space leave 59
    // of the second line. White space is not an empty body, so it gives an empty text instead of
    // "http 500".
    const std::vector<Case> cases = {
        {"error wins over any answer", 200, "", Error::msg("dial: refused"), "heartbeat 网络失败 dial: refused"},
        {"error text cleaned", 0, "", Error::msg("bad " + key), "heartbeat 网络失败 bad [redacted]"},
        {"long error cut at 160 characters", 0, "", Error::msg(std::string(300, 'e')),
         "heartbeat 网络失败 " + std::string(160 - 15, 'e')},
        {"accepted", 204, "", std::nullopt, ""},
        {"signature before not found", 404, "signature", std::nullopt, "签名被拒绝"},
        {"not found", 404, "", std::nullopt, "账本上还没有这个代理"},
        {"409 is explained by its body", 409, "dup", std::nullopt, "dup"},
        {"409 without body", 409, "", std::nullopt, "http 409"},
        {"empty body", 502, "", std::nullopt, "http 502"},
        {"white space only", 500, " \r\n ", std::nullopt, ""},
        {"three lines", 502, lines, std::nullopt, std::string(100, 'a') + " " + std::string(59, 'b')},
        {"body cleaned", 500, "k=" + key, std::nullopt, "k=[redacted]"},
        {"body cleaned to nothing is not empty", 500, key, std::nullopt, "[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(explain("heartbeat", c.status, c.body, c.error, &redactor), c.want);
    }
    // Without a redactor the body passes unchanged, and the 64-digit key fits under the limit of
    // 160.
    EXPECT_EQ(explain("register", 500, key, std::nullopt, nullptr), key);
}

// Only a JSON object is the ledger's own answer; its lastSeq is taken when it is a count.
TEST(LedgerAnswer, AJsonObjectAndItsLastSeq) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> lastSeq;  // nullopt: not the ledger's answer
    };
    // The large number is the top of int64. A repeated member that is null keeps the earlier 5. An
    // object without lastSeq is still an answer, with 0, while a cut-off object is none.
    for (const auto& [body, lastSeq] : std::initializer_list<Case>{
             {R"({"ok":false,"error":"seq 3 is not above 5","lastSeq":5})", 5},
             {R"( {"LASTSEQ": 9223372036854775807} )", 9223372036854775807},
             {R"({"error":"signature"})", 0},
             {R"({"lastSeq":-1})", 0},
             {R"({"lastSeq":"5"})", 0},
             {R"({"lastSeq":5.5})", 0},
             {R"({"lastSeq":5,"lastSeq":null})", 5},
             {R"(["lastSeq",5])", std::nullopt},
             {"<html><body>nonce</body></html>", std::nullopt},
             {"", std::nullopt},
             {"seq 3 is not above 5", std::nullopt},
             {R"({"ok":false)", std::nullopt},
         }) {
        SCOPED_TRACE(body);
        const auto got = ledgerAnswer(body);
        // Has to be an ASSERT: going on after a mismatch could dereference an empty lastSeq below.
        ASSERT_EQ(got.has_value(), lastSeq.has_value());
        if (got) {
            EXPECT_EQ(got->lastSeq, *lastSeq);
        }
    }
}

// The version is spelled out, so a new AgentVersion needs this literal changed too.
TEST(UserAgent, NamesVersionAndPlatform) { EXPECT_EQ(userAgent(), "tarn_ledger/1.0.0 (merlin-hnd)"); }

}  // namespace
}  // namespace tarn::agent
