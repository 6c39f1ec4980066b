// The command line as a user meets it: exit statuses, streams and the files the config command
// writes, all through the real tarn-ledger binary.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_setup.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

const std::string kUsage =
    "tarn_ledger 1.0.0 \u2014 Merlin SoftCenter agent for the TARN Agent Ledger.\n"
    "\n"
    "The private key stays in the state directory. Commands print the 0x address\n"
    "only, never the key.\n"
    "\n"
    "  init     --dir DIR\n"
    "  import   --dir DIR --key-file FILE [--pass-file FILE]\n"
    "  address  --dir DIR\n"
    "  config   --dir DIR --label NAME --beacon 0|1 --listen LAN:8765 --public-status FILE\n"
    "  dry-run  --dir DIR --type register|heartbeat\n"
    "  once     --dir DIR\n"
    "  run      --dir DIR\n"
    "  status   --dir DIR\n"
    "  health   [--api URL]\n"
    "  version\n";

const std::string kDefaultAPI = "https://ledger.tarn.network/agent-ledger/api";

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

TEST(CommandLine, UsageText) {
    EXPECT_EQ(kUsage.size(), 499u);  // 496 with the "%s" placeholder, 5-byte version
    EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 15);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"help"}, {"--help", "x"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, BadCommandLinesShowUsageOnStderr) {
    ScratchDir tmp;
    for (const std::vector<std::string>& args : std::initializer_list<std::vector<std::string>>{
             {},
             {""},
             {"-help"},
             {"Init"},
             {"--dir", tmp / "x", "init"},
             {"init", "-h"},
             {"init", "--help"},
             {"status", "-help=1"},
             {"address", "--undefined", "x"},
             {"config", "--dir"},
             {"config", "---dir", tmp / "x"},
             {"health", "--dir", tmp / "x"},
             {"version2"},
         }) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
    EXPECT_FALSE(fileExists(tmp / "x"));
}

TEST(CommandLine, VersionIgnoresFurtherArguments) {
    for (const std::vector<std::string>& args : std::initializer_list<std::vector<std::string>>{
             {"version"}, {"-version"}, {"--version"}, {"version", "extra", "--bogus"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1.0.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ConfigCommand, WritesTheSanitisedRecordWithTightModes) {
    ScratchDir tmp;
    const std::string dir = tmp / "a/b/state";
    const Outcome r =
        tarn({"config", "--dir", dir, "--label", " a<b ", "--beacon", "true", "--listen", "192.168.50.1:8765"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir + "/config.json"), configOf("a\\u003cb", kDefaultAPI, true, "192.168.50.1:8765"));
    EXPECT_EQ(fileMode(dir), 0700u);
    EXPECT_EQ(fileMode(dir + "/config.json"), 0600u);
    EXPECT_FALSE(fileExists(dir + "/config.json.tmp"));

    // Flags left out take their defaults; nothing of the stored file survives.
    ASSERT_EQ(tarn({"config", "-dir=" + dir}).status, 0);
    EXPECT_EQ(readFile(dir + "/config.json"), configOf("AX86U 常开节点", kDefaultAPI, false, ""));
}

TEST(ConfigCommand, FlagValuesAsTheyReachTheFile) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const std::string lan = "192.168.50.1:8765";
    struct Case {
        std::vector<std::string> flags;
        std::string want;
    };
    for (const auto& [flags, want] : std::initializer_list<Case>{
             {{"--beacon", "1", "--listen", lan}, configOf("AX86U 常开节点", kDefaultAPI, true, lan)},
             {{"--beacon", "TRUE", "--listen", lan}, configOf("AX86U 常开节点", kDefaultAPI, false, lan)},
             {{"--beacon", "yes", "--listen", lan}, configOf("AX86U 常开节点", kDefaultAPI, false, lan)},
             {{"--beacon", " 1", "--listen", lan}, configOf("AX86U 常开节点", kDefaultAPI, false, lan)},
             {{"--beacon", "1", "--listen", "0.0.0.0:8765"}, configOf("AX86U 常开节点", kDefaultAPI, false, "")},
             {{"--beacon", "1", "--listen", "192.168.50.1:80"}, configOf("AX86U 常开节点", kDefaultAPI, false, "")},
             {{"--beacon", "0", "--listen", " not an address "},
              configOf("AX86U 常开节点", kDefaultAPI, false, "not an address")},
             {{"--api", "http://127.0.0.1:8080/", "--public-status", " /www/ext/status.json "},
              configOf("AX86U 常开节点", "http://127.0.0.1:8080", false, "", "/www/ext/status.json")},
             {{"--api", "https://evil.example/agent-ledger/api"}, configOf("AX86U 常开节点", kDefaultAPI, false, "")},
             {{"--label", "x", "--label", "y"}, configOf("y", kDefaultAPI, false, "")},
             {{"-label=a=b", "extra", "--label", "ignored"}, configOf("a=b", kDefaultAPI, false, "")},
             {{"--label", "x", "--", "--label", "ignored"}, configOf("x", kDefaultAPI, false, "")},
             {{"--label", "tab\there"}, configOf("tabhere", kDefaultAPI, false, "")},
         }) {
        SCOPED_TRACE(joined(flags));
        std::vector<std::string> args{"config", "--dir", dir};
        args.insert(args.end(), flags.begin(), flags.end());
        const Outcome r = tarn(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir + "/config.json"), want);
    }
}

TEST(ImportCommand, EmptyKeyFileIsACommandLineError) {
    ScratchDir tmp;
    for (const std::vector<std::string>& args : std::initializer_list<std::vector<std::string>>{
             {"import", "--dir", tmp / "state", "--key-file="},
             {"import", "--dir", tmp / "state", "--pass-file", tmp / "pass"},
         }) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "import needs --key-file\n");
    }
    EXPECT_FALSE(fileExists(tmp / "state"));
}

TEST(StatusCommand, PrintsTheStatusFileUnchanged) {
    ScratchDir tmp;
    const std::string status = "{\"module\":\"tarn_ledger\",\"lastError\":\"\u7f51\"}";  // no final line feed
    writeFile(tmp / "status.json", status, 0644);
    for (const std::string& dir : {tmp.path(), tmp.path() + "/"}) {
        SCOPED_TRACE(dir);
        const Outcome r = tarn({"status", "--dir", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, status);
        EXPECT_EQ(r.err, "");
    }
}

TEST(StatusCommand, WithoutStatusFileFallsBackToTheKeyAddress) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";

    // Neither a status file nor a key: the status file's read error, status 1.
    const Outcome none = tarn({"status", "--dir", dir + "/"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find(dir + "//status.json"), std::string::npos) << none.err;
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1);

    const Outcome init = tarn({"init", "--dir", dir});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string address = init.out.substr(0, init.out.size() - 1);
    ASSERT_EQ(address.size(), 42u) << init.out;

    const Outcome r = tarn({"status", "--dir", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"module\":\"tarn_ledger\",\"version\":\"1.0.0\",\"address\":\"" + address +
                         "\",\"registered\":false,\"lastOK\":false,\"lastError\":\"等待首次心跳\"}\n");
    EXPECT_EQ(r.err, "");
}

TEST(HealthCommand, PrintsTheAnswerBodyThenTheError) {
    DevLedger ledger;
    const Options noProxy = clientEnv();
    ledger.rules(nlohmann::json::array({{{"path", "health"}, {"status", 503}, {"body", "down"}}}));
    const Outcome down = tarn({"health", "--api", ledger.url() + "/"}, noProxy);
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.out, "down\n");
    EXPECT_EQ(down.err, "health http 503\n");

    // Both streams into one file: the body comes before the error, as the command wrote them.
    ledger.rules(nlohmann::json::array({{{"path", "health"}, {"status", 503}, {"body", "down"}}}));
    Options oneFile = noProxy;
    oneFile.mergeStderr = true;
    const Outcome merged = tarn({"health", "--api", ledger.url()}, oneFile);
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.out, "down\nhealth http 503\n");

    const Outcome up = tarn({"health", "--api", ledger.url()}, noProxy);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("\"ok\":true"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.back(), '\n');
    EXPECT_EQ(up.err, "");
}

// A replace is durable only once the directory entry is: after the rename the directory itself
// is flushed, or a power cut can bring back the old file (an old seq the ledger then refuses).
TEST(ConfigCommand, TheDirectoryIsFlushedAfterTheRename) {
    if (const char* w = std::getenv("TARN_LEDGER_WRAPPER"); w && *w) GTEST_SKIP() << "system calls of an emulator";
    if (!fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", "trace=openat,rename,renameat,renameat2,fsync",
                                     "-o", tmp / "trace"};
    for (const auto& word : tarnCommand()) argv.push_back(word);
    for (const char* word : {"config", "--dir"}) argv.push_back(word);
    argv.push_back(dir);
    // LeakSanitizer cannot run under ptrace: a sanitizer build's leak check is left out here.
    Options traced;
    traced.noLeakCheck = true;
    const Outcome o = run(argv, traced);
    ASSERT_EQ(o.status, 0) << o.err;

    const std::string trace = readFile(tmp / "trace");
    const std::size_t renamed = trace.find("\"" + dir + "/config.json\")");
    ASSERT_NE(renamed, std::string::npos) << trace;
    const std::regex dirOpened("openat\\(AT_FDCWD, \"" + dir + "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
    std::smatch m;
    const std::string after = trace.substr(renamed);
    ASSERT_TRUE(std::regex_search(after, m, dirOpened)) << trace;
    EXPECT_TRUE(std::regex_search(after, std::regex("fsync\\(" + m[1].str() + "\\) += 0"))) << trace;
}

// What a command prints is its result: when standard output cannot take it, the command fails.
TEST(CommandLine, OutputThatCannotBeWrittenIsAnError) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    ASSERT_EQ(tarn({"init", "--dir", dir}).status, 0);
    Options full;
    full.stdoutPath = "/dev/full";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"}, {"--help"}, {"init", "--dir", dir}, {"address", "--dir", dir},
          {"dry-run", "--dir", dir}, {"status", "--dir", dir}}) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "write standard output: No space left on device\n");
    }
    EXPECT_EQ(tarn({"config", "--dir", dir}, full).status, 0);  // prints nothing
}

// config --check 1: the verdict on settings as an admin typed them, by the same rules that store
// them; nothing is read or written.
TEST(ConfigCommand, CheckJudgesTypedSettingsAndStoresNothing) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const std::string eu = "https://ledger-eu.tarn.network/agent-ledger/api";
    const auto verdict = [](const std::string& label, bool labelChanged, const std::string& api, bool apiChanged,
                            bool beacon, const std::string& listen, const std::string& listenError,
                            const std::string& listenReason = "", const std::string& apiReason = "") {
        const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        return "{\"label\":\"" + label + "\",\"labelChanged\":" + b(labelChanged) + ",\"api\":\"" + api +
               "\",\"apiChanged\":" + b(apiChanged) + ",\"beacon\":" + b(beacon) + ",\"listen\":\"" + listen +
               "\",\"listenError\":\"" + listenError + "\",\"listenReason\":\"" + listenReason +
               "\",\"apiReason\":\"" + apiReason + "\",\"proxy\":\"\",\"proxyReason\":\"\"}\n";
    };
    const std::string refused = "beacon listen must be a LAN IPv4 address on port 8765";
    struct Case {
        std::vector<std::string> flags;
        std::string want;
    };
    for (const auto& [flags, want] : std::initializer_list<Case>{
             {{"--label", "office", "--beacon", "1", "--listen", "192.168.50.1:8765"},
              verdict("office", false, kDefaultAPI, false, true, "192.168.50.1:8765", "")},
             {{"--label", "office", "--beacon", "1", "--listen", "192.168.050.1:8765"},
              verdict("office", false, kDefaultAPI, false, false, "", refused, "leading-zero")},
             {{"--label", "office", "--beacon", "1", "--listen", "192.168.050.1:80"},
              verdict("office", false, kDefaultAPI, false, false, "", refused, "leading-zero")},
             {{"--label", "office", "--beacon", "1", "--listen", "router.lan:8765"},
              verdict("office", false, kDefaultAPI, false, false, "", refused, "not-ipv4")},
             {{"--label", "office", "--beacon", "1", "--listen", "[::1]:8765"},
              verdict("office", false, kDefaultAPI, false, false, "", refused, "not-ipv4")},
             {{"--label", "office", "--beacon", "true", "--listen", " 10.0.0.1:8765 "},
              verdict("office", false, kDefaultAPI, false, true, "10.0.0.1:8765", "")},
             {{"--beacon", "1", "--listen", "192.168.50.1:80"},
              verdict("AX86U 常开节点", true, kDefaultAPI, false, false, "", refused, "port")},
             {{"--beacon", "1", "--listen", "0.0.0.0:8765"},
              verdict("AX86U 常开节点", true, kDefaultAPI, false, false, "", refused, "unspecified")},
             {{"--beacon", "1", "--listen", "192.168.50.1"},
              verdict("AX86U 常开节点", true, kDefaultAPI, false, false, "", "address 192.168.50.1: missing port in address",
                      "address")},
             {{"--beacon", "yes", "--listen", "192.168.050.1:8765"},
              verdict("AX86U 常开节点", true, kDefaultAPI, false, false, "192.168.050.1:8765", "")},
             {{"--label", "my \"router\" $1 <&>"},
              verdict("my router 1 \\u003c\\u0026\\u003e", true, kDefaultAPI, false, false, "", "")},
             {{"--label", "  office  "}, verdict("office", true, kDefaultAPI, false, false, "", "")},
             {{"--label", std::string(49, 'x')}, verdict(std::string(48, 'x'), true, kDefaultAPI, false, false, "", "")},
             {{"--label", "office", "--api", "https://evil.example/agent-ledger/api"},
              verdict("office", false, kDefaultAPI, true, false, "", "", "", "default")},
             {{"--label", "office", "--api", " " + std::string(kDefaultAPI) + "// "},
              verdict("office", false, kDefaultAPI, true, false, "", "")},
             {{"--label", "office", "--api", "http://127.0.0.1:8080/"},
              verdict("office", false, "http://127.0.0.1:8080", true, false, "", "")},
             {{"--label", "office", "--api", eu}, verdict("office", false, eu, false, false, "", "")},
         }) {
        for (const char* check : {"1", "true"}) {
            SCOPED_TRACE(joined(flags) + " --check " + check);
            std::vector<std::string> args{"config", "--dir", dir, "--check", check};
            args.insert(args.end(), flags.begin(), flags.end());
            const Outcome r = tarn(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_FALSE(fileExists(dir));

    // The proxy the add-on would hand the agent, judged with the rest; never stored by config.
    const Outcome proxied = tarn({"config", "--dir", dir, "--check", "1", "--label", "office", "--proxy",
                                  "socks5h://u:p%40ss@10.0.0.2:1080/"});
    EXPECT_EQ(proxied.status, 0) << proxied.err;
    EXPECT_NE(proxied.out.find(R"("proxy":"socks5h://u:p%40ss@10.0.0.2:1080","proxyReason":""})"), std::string::npos)
        << proxied.out;
    const Outcome refusedProxy = tarn({"config", "--dir", dir, "--check", "1", "--proxy", "ftp://10.0.0.2"});
    EXPECT_NE(refusedProxy.out.find(R"("proxy":"","proxyReason":"scheme"})"), std::string::npos) << refusedProxy.out;
    const Outcome storedProxy = tarn({"config", "--dir", dir, "--proxy", "http://10.0.0.2:3128"});
    EXPECT_EQ(storedProxy.status, 2);
    EXPECT_FALSE(fileExists(dir));

    // Any other value stores the configuration as config always did.
    const Outcome stored = tarn({"config", "--dir", dir, "--check", "0", "--label", "office"});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "");
    EXPECT_EQ(readFile(dir + "/config.json"), configOf("office", kDefaultAPI, false, ""));
}

TEST(NoteCommand, AppendsOneDatedLine) {
    ScratchDir tmp;
    const std::string log = tmp / "log.txt";
    writeFile(log, "earlier\n", 0644);
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    for (const auto& [args, line] : std::initializer_list<Case>{
             {{"tarnledger:", "started", "pid", "42"}, "tarnledger: started pid 42"},
             {{"two\nlines\r\nhere "}, "two lines  here"},
             {{"--", "--log", "is text"}, "--log is text"},
             {{}, ""},
         }) {
        SCOPED_TRACE(joined(args));
        const std::string before = readFile(log);
        std::vector<std::string> argv{"note", "--log", log};
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome r = tarn(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const std::string added = readFile(log).substr(before.size());
        EXPECT_TRUE(std::regex_match(added.substr(0, 20), stamp)) << added;
        EXPECT_EQ(added.substr(20), line + "\n");
    }
    EXPECT_TRUE(readFile(log).starts_with("earlier\n"));

    const Outcome none = tarn({"note", "words"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "note needs --log\n");
    EXPECT_EQ(tarn({"note", "--log"}).err, kUsage);
    const Outcome missing = tarn({"note", "--log", tmp / "no/such/log", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "open " + tmp / "no/such/log" + ": No such file or directory\n");
}

// The line that takes the log past 64 KiB is the last of it: the file moves to FILE.1 and the
// next note starts a new one.
TEST(NoteCommand, MovesTheLogAsideOncePast64KiB) {
    ScratchDir tmp;
    const std::string log = tmp / "log.txt";
    const std::string text(21000, 'n');  // 21021 bytes a line
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tarn({"note", "--log", log, text}).status, 0);
    EXPECT_FALSE(fileExists(log + ".1"));
    EXPECT_EQ(readFile(log).size(), 3u * 21021);
    ASSERT_EQ(tarn({"note", "--log", log, text}).status, 0);
    EXPECT_EQ(readFile(log + ".1").size(), 4u * 21021);
    EXPECT_TRUE(fileExists(log));
    EXPECT_EQ(readFile(log), "");
    ASSERT_EQ(tarn({"note", "--log", log, "after"}).status, 0);
    EXPECT_TRUE(readFile(log).ends_with(" after\n"));
    EXPECT_EQ(readFile(log).size(), 26u);
}

}  // namespace
}  // namespace tarn::test
