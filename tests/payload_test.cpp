// The signed payload as the administrator sees it (dry-run) and the status file publish leaves
// for the status command, through the real tarn-ledger binary and a mainstream wallet library.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/state.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

// Goes in front of the canonical JSON to form the message that is signed; the wallet test joins
// the two the same way. The newline is part of the signed bytes.
const std::string kPrefix = "TARN Agent Ledger v1\n";
const std::string kDefaultLabel = "AX86U 常开节点";
// Alphabetical, as dry-run must print them. dryRun checks the order on the raw text because
// nlohmann::json sorts an object's keys itself, so a parsed result could not show a wrong order.
const std::vector<std::string> kMemberOrder = {"agent", "canonical", "chainId", "messagePrefix", "ok", "posted",
                                               "recovered", "seq", "sig", "ts", "type", "v"};

// Spells out the expected canonical text by hand, keys sorted at both levels and no whitespace, so
// that the comparison is byte for byte. The agent's address fills both "agent" and "usdcWallet".
// Arguments go in without JSON escaping, so a label with a quote or backslash would give a wrong
// expectation.
std::string canonicalLayout(const std::string& agent, const std::string& label, std::int64_t seq, std::int64_t ts,
                            const std::string& type) {
    return R"({"agent":")" + agent + R"(","body":{"label":")" + label +
           R"(","platform":"merlin-hnd","role":"router","src":"tarn_ledger","usdcWallet":")" + agent +
           R"(","version":"1.0.0"},"chainId":5680,"seq":)" + std::to_string(seq) + R"(,"ts":)" + std::to_string(ts) +
           R"(,"type":")" + type + R"(","v":1})";
}

// Creates the identity and returns its address, the first line init prints. EXPECT is used because
// ASSERT cannot return from a function with a result, so a failed init still hands its text back
// to the caller.
std::string initKey(const std::string& dir) {
    const Outcome init = tarn({"init", "--dir", dir});
    EXPECT_EQ(init.status, 0) << init.err;
    return init.out.substr(0, init.out.find('\n'));
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a". That is why dryRun checks
// the final "}\n" separately.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

// Runs dry-run and checks the printed layout; returns the decoded result.
nlohmann::json dryRun(const std::vector<std::string>& args) {
    const Outcome r = tarn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto ls = lines(r.out);
    EXPECT_TRUE(r.out.ends_with("}\n"));
    EXPECT_EQ(ls.size(), kMemberOrder.size() + 2) << r.out;
    // EXPECT_EQ does not stop the function, so this guard keeps front(), back() and the indexing
    // below off a short or empty vector. Twelve members and two braces make 14 lines, with member
    // i on line i + 1.
    if (ls.size() == kMemberOrder.size() + 2) {
        EXPECT_EQ(ls.front(), "{");
        EXPECT_EQ(ls.back(), "}");
        for (std::size_t i = 0; i < kMemberOrder.size(); ++i)
            EXPECT_TRUE(ls[i + 1].starts_with("  \"" + kMemberOrder[i] + "\": ")) << ls[i + 1];
    }
    try {
        return nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::exception& e) {
        // Malformed output becomes a test failure and an empty object, so callers check for a
        // member before they read one.
        ADD_FAILURE() << e.what() << "\n" << r.out;
        return nlohmann::json::object();
    }
}

TEST(DryRun, ShowsTheNextPayloadAndChangesNothing) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const std::string agent = initKey(dir);
    ASSERT_EQ(agent.size(), 42u);

    // Without seqFile the directory is left as it stands; seq is the number the payload must then
    // carry.
    struct Case { std::vector<std::string> typeFlag; std::string type; std::optional<std::string> seqFile; std::int64_t seq; };
    // The rows share one directory, so those without a seq file must come first. Both expect 1,
    // and both rows with "41\n" expect 42, which would fail if a dry run used up a number.
    for (const auto& [typeFlag, type, seqFile, seq] : std::initializer_list<Case>{
             {{}, "register", std::nullopt, 1},
             {{"--type", "heartbeat"}, "heartbeat", std::nullopt, 1},
             {{"--type=register"}, "register", "41\n", 42},
             {{"-type", "heartbeat"}, "heartbeat", "41\n", 42}}) {
        SCOPED_TRACE(type + " seq " + std::to_string(seq));
        if (seqFile) writeFile(dir + "/seq", *seqFile);
        std::vector<std::string> args = {"dry-run", "--dir", dir};
        args.insert(args.end(), typeFlag.begin(), typeFlag.end());
        const nlohmann::json got = dryRun(args);
        ASSERT_TRUE(got.contains("ts")) << got.dump();

        // The clock cannot be predicted, so the printed time is fed into the expected canonical
        // text.
        const std::int64_t ts = got["ts"];
        EXPECT_EQ(got["agent"], agent);
        EXPECT_EQ(got["recovered"], agent);
        EXPECT_EQ(got["type"], type);
        EXPECT_EQ(got["seq"], seq);
        EXPECT_EQ(got["chainId"], 5680);
        EXPECT_EQ(got["v"], 1);
        EXPECT_EQ(got["ok"], true);
        EXPECT_EQ(got["posted"], false);
        EXPECT_EQ(got["messagePrefix"], kPrefix);
        EXPECT_EQ(got["canonical"], canonicalLayout(agent, kDefaultLabel, seq, ts, type));
        // "0x" and two hex digits for each of the signature's 65 bytes.
        EXPECT_EQ(got["sig"].get<std::string>().size(), 132u);

        EXPECT_EQ(fileExists(dir + "/seq"), seqFile.has_value());
        if (seqFile) {
            EXPECT_EQ(readFile(dir + "/seq"), *seqFile);
        }
        EXPECT_FALSE(fileExists(dir + "/seq.lock"));
        for (const char* name : {"state.json", "status.json", "status.env"}) EXPECT_FALSE(fileExists(dir + "/" + name));
    }
}

TEST(DryRun, WalletLibraryRecoversTheAgentFromTheSignature) {
    const std::filesystem::path wallet = std::filesystem::path(__FILE__).parent_path() / "wallet";
    if (!std::filesystem::exists(wallet / "node_modules" / "ethers")) GTEST_SKIP() << "no wallet library installed";
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const std::string agent = initKey(dir);
    // Some JSON writers escape <, > and & or non-ASCII text; the signed text must carry them raw.
    ASSERT_EQ(tarn({"config", "--dir", dir, "--label", "客厅 <R7000> & 路由"}).status, 0);

    for (const char* type : {"register", "heartbeat"}) {
        SCOPED_TRACE(type);
        const nlohmann::json got = dryRun({"dry-run", "--dir", dir, "--type", type});
        ASSERT_TRUE(got.contains("canonical")) << got.dump();
        const std::string canonical = got["canonical"];
        EXPECT_NE(canonical.find(R"("label":"客厅 <R7000> & 路由")"), std::string::npos) << canonical;
        const Outcome r = run({"node", (wallet / "recover.mjs").string(), kPrefix + canonical, got["sig"]});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, agent + "\n");
    }
}

TEST(DryRun, RejectsOtherTypesBeforeReadingAnything) {
    ScratchDir tmp;
    const std::string missing = tmp / "no-such-dir";
    const std::string broken = tmp / "broken";  // an unreadable configuration would fail first
    std::filesystem::create_directory(broken);
    writeFile(broken + "/config.json", "{not json");
    for (const std::string& dir : {missing, broken}) {
        // The match is exact: case, an empty value and a trailing space all count.
        for (const std::string type : {"Heartbeat", "ping", "", "register "}) {
            SCOPED_TRACE(dir + " " + type);
            const Outcome r = tarn({"dry-run", "--dir", dir, "--type", type});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "type must be register or heartbeat\n");
        }
        // With a valid type both directories still fail, but for another reason, which proves the
        // type was checked first above.
        const Outcome valid = tarn({"dry-run", "--dir", dir, "--type", "heartbeat"});
        EXPECT_EQ(valid.status, 1);
        EXPECT_NE(valid.err, "type must be register or heartbeat\n");
    }
    EXPECT_FALSE(fileExists(missing));
}

TEST(PublishedStatus, StatusCommandPrintsItOrTheFallback) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const std::string address = initKey(dir);

    agent::Config cfg;
    cfg.api = "http://127.0.0.1:9/agent-ledger/api?x=<1>&y";
    // Filled by position, so the values must follow the order in which Persisted declares its
    // fields.
    const agent::Persisted st{true, "AX86U", 1700000000123, false, 502, "签名被拒绝 <html>\n\"why\"", 9};
    ASSERT_TRUE(agent::publish(statedir::Dir(dir), cfg, address, st));
    const std::string published = readFile(dir + "/status.json");
    ASSERT_NE(published.find(R"("lastError": "签名被拒绝 \u003chtml\u003e \"why\"")"), std::string::npos) << published;

    const Outcome shown = tarn({"status", "--dir", dir});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, published);

    // With no published file, status still succeeds and prints a compact line with the directory's
    // own address.
    std::filesystem::remove(dir + "/status.json");
    const Outcome fallback = tarn({"status", "--dir", dir});
    EXPECT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_EQ(fallback.out, "{\"module\":\"tarn_ledger\",\"version\":\"1.0.0\",\"address\":\"" + address +
                                "\",\"registered\":false,\"lastOK\":false,\"lastError\":\"等待首次心跳\"}\n");
}

}  // namespace
}  // namespace tarn::test
