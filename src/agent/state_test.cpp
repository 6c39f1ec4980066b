/*
 * Runs the state functions against real files in a scratch directory and compares results byte for
 * byte. Table-driven cases cover lenient loading, the flattening of error texts and the beacon
 * field. The publish tests check contents, file modes and the order of writing, the last by making
 * one step fail and looking at which files changed. Expected JSON is spelled out by hand instead
 * of being built with the encoders, so a change of format shows up here.
 */
#include "agent/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture object for each test, so scratch_ is set up again each time.
// dir() makes a new Dir over the same path on each call, so a load after a publish goes through a
// different object from the one that wrote.
class State : public ::testing::Test {
protected:
    statedir::Dir dir() const { return statedir::Dir(scratch_.path()); }
    std::string path(const std::string& name) const { return scratch_ / name; }
    static std::string slurp(const std::string& p) { return test::readFile(p); }
    static unsigned mode(const std::string& p) { return test::fileMode(p); }
    void put(const std::string& name, const std::string& bytes) const { test::writeFile(scratch_ / name, bytes); }
    test::ScratchDir scratch_{"state"};
};

const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// Faults of the whole text, such as trailing words, a top-level array or a byte order mark, give
// the zero record. A bad member costs only itself: 4294967296 does not fit the 32-bit lastHTTP,
// and 1.5 and 1e3 are not taken as integers, yet "kept" is still read. Key folding goes beyond
// ASCII, with U+017F matching s and U+212A matching k; the key with two U+212A is a different
// name, so its false does not overwrite lastOK.
TEST_F(State, LoadDegradesToZeroFieldByField) {
    struct Case { std::optional<std::string> file; Persisted want; };
    for (const auto& [file, want] : std::initializer_list<Case>{
             {std::nullopt, {}},
             {"not json", {}},
             {R"({"registered":true} trailing)", {}},
             {"[1,2]", {}},
             {"\xEF\xBB\xBF{\"registered\":true,\"seq\":4}", {}},  // a byte order mark is not JSON
             {R"({"registered":true,"registeredLabel":"L","lastHeartbeatMs":1700000000123,"lastOK":true,
                 "lastHTTP":200,"lastError":"a\nb","seq":9,"other":[1]})",
              {true, "L", 1700000000123, true, 200, "a\nb", 9}},
             {R"({"registered":"yes","registeredLabel":5,"lastHeartbeatMs":"1","lastOK":null,
                 "lastHTTP":4294967296,"lastError":"kept","seq":1.5})",
              {false, "", 0, false, 0, "kept", 0}},
             {R"({"REGISTERED":true,"RegisteredLABEL":"Up","LASTHTTP":-1,"Seq":-3,"lastheartbeatms":1e3})",
              {true, "Up", 0, false, -1, "", -3}},
             {"{\"\u017Feq\":5,\"LASTO\u212A\":true,\"regi\u017Ftered\":true,\"lastO\u212A\u212A\":false}",
              {true, "", 0, true, 0, "", 5}},
             {"{\"lastError\":\"\xFF\"}", {false, "", 0, false, 0, "\xEF\xBF\xBD", 0}},
             // An escaped half of a surrogate pair is a character nobody can read, not a broken file.
             {R"({"registered":true,"registeredLabel":"L\ud800","seq":7})", {true, "L\uFFFD", 0, false, 0, "", 7}}}) {
        SCOPED_TRACE(file.value_or("<absent>"));
        // The rows share one directory, so an absent-file row placed after another would otherwise
        // read that row's file.
        fs::remove(path("state.json"));
        if (file) put("state.json", *file);
        EXPECT_EQ(loadState(dir()), want);
    }
}

// CR and LF each become a space, so "a\r\nb" keeps two. Dropped controls do not count towards the
// limit, as "a", three controls and "b" still fit in 2, but a replacement character counts as one.
// U+3000 and U+00A0 are trimmed like ordinary blanks. Some literals are split because a hex escape
// would otherwise take in the following letter or digit.
TEST_F(State, OneLineFlattensTrimsAndCutsByCodePoint) {
    struct Case { std::string in; std::size_t limit; std::string want; };
    for (const auto& [in, limit, want] : std::initializer_list<Case>{
             {"  a\r\nb  ", 160, "a  b"},
             {"  a\r\nb  ", 1, "a"},
             {"ab cd", 3, "ab "},
             {"\xE3\x80\x80 网络失败 \xC2\xA0", 160, "网络失败"},
             {"签名被拒绝", 3, "签名被"},
             {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},
             {"", 160, ""},
             {std::string(200, 'e'), 160, std::string(160, 'e')},
             // No control character survives: an answer must not reach a terminal as escapes.
             {"\x1b]0;owned\x07\x1b[2Jdown\tnow\x7f\xC2\x9B" "1m!", 160, "]0;owned[2Jdownnow1m!"},
             {"\x1b  a\x01" "b \x1b", 160, "ab"},
             {"a\x01\x02\x03" "b", 2, "ab"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(oneLine(in, limit), want);
    }
}

// The two error texts differ on purpose: state.json must hold the whole message with its line
// feed, the status files the flattened and cut one.
TEST_F(State, PublishWritesTheFourFilesByteForByte) {
    Config cfg{.label = "AX86U", .api = "https://ledger.example/agent-ledger/api?a=1&b=<2>", .intervalSec = 300,
               .beacon = true, .listen = "192.168.50.1:8765", .publicStatus = path("www/ext/status.json")};
    std::string longError = "<tag> & \"quote\" \\ 账本上还没有这个代理\nline2 \xE2\x80\xA8";
    longError += std::string(200, 'z');
    const Persisted st{true, "AX86U <1>", 1700000000123, false, 0, longError, 42};
    ASSERT_TRUE(publish(dir(), cfg, kAddress, st));

    EXPECT_EQ(slurp(path("state.json")),
              "{\n"
              "  \"registered\": true,\n"
              "  \"registeredLabel\": \"AX86U \\u003c1\\u003e\",\n"
              "  \"lastHeartbeatMs\": 1700000000123,\n"
              "  \"lastOK\": false,\n"
              "  \"lastHTTP\": 0,\n"
              "  \"lastError\": \"\\u003ctag\\u003e \\u0026 \\\"quote\\\" \\\\ 账本上还没有这个代理\\nline2 \\u2028" +
                  std::string(200, 'z') + "\",\n"
              "  \"seq\": 42\n"
              "}\n");
    // 160 code points: 36 before the run of z's, so 124 of them.
    const std::string shortError = "<tag> & \"quote\" \\ 账本上还没有这个代理 line2 \xE2\x80\xA8" + std::string(124, 'z');
    // One expected text serves both status.json and the public copy, which must be equal.
    const std::string status =
        "{\n"
        "  \"module\": \"tarn_ledger\",\n"
        "  \"version\": \"1.0.0\",\n"
        "  \"address\": \"" + kAddress + "\",\n"
        "  \"registered\": true,\n"
        "  \"seq\": 42,\n"
        "  \"lastHeartbeatMs\": 1700000000123,\n"
        "  \"lastOK\": false,\n"
        "  \"lastHTTP\": 0,\n"
        "  \"lastError\": \"\\u003ctag\\u003e \\u0026 \\\"quote\\\" \\\\ 账本上还没有这个代理 line2 \\u2028" +
        std::string(124, 'z') + "\",\n"
        "  \"beacon\": \"192.168.50.1:8765\",\n"
        "  \"api\": \"https://ledger.example/agent-ledger/api?a=1\\u0026b=\\u003c2\\u003e\"\n"
        "}\n";
    EXPECT_EQ(slurp(path("status.json")), status);
    EXPECT_EQ(slurp(cfg.publicStatus), status);
    EXPECT_EQ(slurp(path("status.env")),
              "ADDRESS=" + kAddress + "\nREGISTERED=1\nLAST_OK=0\nLAST_HTTP=0\nLAST_MS=1700000000123\n"
              "LAST_ERROR=" + shortError + "\nSEQ=42\nBEACON=192.168.50.1:8765\n");

    // state.json is readable by its owner alone; the status files are meant for other readers too.
    for (const auto& [file, want] : {std::pair{path("state.json"), 0600u}, {path("status.json"), 0644u},
                                     {path("status.env"), 0644u}, {cfg.publicStatus, 0644u}}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(mode(file), want);
    }
    // www/ext did not exist before, so publish() has to create the parents of the public copy.
    // Only the owner bits are compared.
    EXPECT_EQ(mode(path("www/ext")) & 0700, 0700u);
    // The reloaded record equals st including the uncut error, so escaping loses nothing on the
    // way through the file.
    EXPECT_EQ(loadState(dir()), st);
}

// Each condition fails alone in one row, since either is enough to turn the field to "off".
TEST_F(State, BeaconIsPublishedOnlyWhenOnAndListening) {
    struct Case { bool on; std::string listen; std::string want; };
    for (const auto& [on, listen, want] : std::initializer_list<Case>{
             {true, "192.168.1.1:8765", "192.168.1.1:8765"}, {true, "", "off"}, {false, "192.168.1.1:8765", "off"}}) {
        SCOPED_TRACE(listen);
        Config cfg;
        cfg.beacon = on;
        cfg.listen = listen;
        EXPECT_EQ(publicStatus(cfg, kAddress, {}).beacon, want);
    }
}

// state.json precedes the blocked step and must hold the new record. status.env and the public
// copy follow it, so the old text stays and pub is not created.
TEST_F(State, PublishStopsAtTheFirstFailure) {
    put("status.env", "OLD\n");
    fs::create_directory(path("status.json"));  // cannot be replaced
    const Persisted st{false, "", 0, false, 503, "x", 0};
    Config cfg;
    cfg.publicStatus = path("pub/status.json");
    ASSERT_FALSE(publish(dir(), cfg, kAddress, st));
    EXPECT_EQ(loadState(dir()), st);
    EXPECT_EQ(slurp(path("status.env")), "OLD\n");
    EXPECT_FALSE(fs::exists(path("pub")));

    // The state directory itself is not created, unlike the parents of the public copy. The error
    // names state.json.tmp because the first write already fails on opening its temporary file.
    const auto missing = publish(statedir::Dir(path("gone")), Config{}, kAddress, st);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + path("gone") + "/state.json.tmp: No such file or directory");
}

// The path reaches the system as a C string: one holding a NUL would name another file.
TEST_F(State, APublicStatusPathHoldingANulIsRefused) {
    Config cfg;
    // The explicit length 3 keeps the NUL and the "/x" behind it; built from the bare literal, the
    // string would end at the NUL and the path would be an ordinary one.
    cfg.publicStatus = path("pub/status.json") + std::string("\0/x", 3);
    const auto r = publish(dir(), cfg, kAddress, Persisted{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EINVAL)) << r.error().text;
    // The public copy is the last step, so status.json is already written when the path is
    // refused. The refusal comes before parent directories are made, hence no pub.
    EXPECT_TRUE(fs::exists(path("status.json")));
    EXPECT_FALSE(fs::exists(path("pub")));
}

}  // namespace
}  // namespace tarn::agent
