// info --dir DIR through the real binary, as the add-on's scripts ask it instead of reading the
// agent's files: every line always and in its order, one line each; the status lines as the
// agent publishes them; whether a daemon holds the directory, found without taking its lock
// (from the kernel's table of locks, else from the pid file); nothing written. That info, like
// every command that opens the directory, first completes or drops a cut-off restore is checked
// with the others in restore_journal_test.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_setup.hpp"
#include "support/backup_fixture.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kKeys{"KEY",     "ADDRESS", "RUNNING", "PID",   "REGISTERED", "LAST_OK",    "LAST_HTTP",
                                     "LAST_MS", "LAST_ERROR", "SEQ",  "BEACON", "CLASS",     "ATTEMPT_MS", "NEXT_MS"};

// status.env's keys, in its order.
const std::vector<std::string> kStatusEnvKeys{"ADDRESS", "REGISTERED", "LAST_OK", "LAST_HTTP",
                                              "LAST_MS", "LAST_ERROR", "SEQ",     "BEACON"};

// What info printed, key by key; a failure when it is not exactly kKeys in order, one line each.
using Lines = std::map<std::string, std::string>;
Lines parsed(const std::string& out) {
    Lines got;
    std::size_t at = 0;
    for (const std::string& key : kKeys) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no line " << key << " in\n" << out;
            return got;
        }
        const std::string line = out.substr(at, end - at);
        EXPECT_TRUE(line.starts_with(key + "=")) << line;
        const std::string value = line.substr(std::min(line.size(), key.size() + 1));
        EXPECT_EQ(value.find_first_of("\r\x7f"), std::string::npos) << line;
        for (unsigned char c : value) EXPECT_GE(c, 0x20) << line;
        got[key] = value;
        at = end + 1;
    }
    EXPECT_EQ(at, out.size()) << "lines after NEXT_MS:\n" << out.substr(at);
    return got;
}

// status.env's text made of info's lines.
std::string statusEnvOf(const Lines& info) {
    std::string out;
    for (const std::string& key : kStatusEnvKeys) out += key + "=" + info.at(key) + "\n";
    return out;
}

const std::string kNothingYet =
    "KEY=missing\nADDRESS=\nRUNNING=0\nPID=\nREGISTERED=0\nLAST_OK=0\nLAST_HTTP=0\nLAST_MS=0\nLAST_ERROR=\nSEQ=0\n"
    "BEACON=off\nCLASS=\nATTEMPT_MS=0\nNEXT_MS=0\n";

class InfoTest : public ::testing::Test {
protected:
    ScratchDir tmp;
    std::string dir = tmp / "state";

    // info's lines, after checking it ended well, said nothing on standard error and wrote nothing.
    Lines info(const Options& opts = {}) {
        const Tree before = treeOf(dir);
        const Outcome r = tarn({"info", "--dir", dir}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(treeOf(dir), before) << "info changed the state directory";
        return parsed(r.out);
    }
    std::string init() {
        const Outcome r = tarn({"init", "--dir", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        return firstLine(r.out);
    }
    json attempt() const { return json::parse(readFile(dir + "/attempt.json")); }
};

TEST_F(InfoTest, AFreshDirectoryHasNoKeyAndTheZeroRecord) {
    for (bool made : {false, true}) {
        SCOPED_TRACE(made ? "an empty directory" : "no directory");
        if (made) std::filesystem::create_directory(dir);
        const Outcome r = tarn({"info", "--dir", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kNothingYet);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fileExists(dir), made);
        if (made) {
            EXPECT_TRUE(std::filesystem::is_empty(dir)) << "not even key.lock is made";
        }
    }

    const std::string address = init();
    ASSERT_EQ(address.size(), 42u);
    Lines got = info();
    EXPECT_EQ(got["KEY"], "present");
    EXPECT_EQ(got["ADDRESS"], address);
    EXPECT_EQ(got["BEACON"], "off");
    EXPECT_EQ(got["SEQ"], "0");

    // The beacon as configured, before any cycle published it.
    ASSERT_EQ(tarn({"config", "--dir", dir, "--beacon", "1", "--listen", "192.168.50.1:8765"}).status, 0);
    EXPECT_EQ(info()["BEACON"], "192.168.50.1:8765");

    // No key: no address, whatever address.txt says.
    std::filesystem::remove(dir + "/key.json");
    got = info();
    EXPECT_EQ(got["KEY"], "missing");
    EXPECT_EQ(got["ADDRESS"], "");
}

// The status lines are what the agent publishes in status.env, after a good cycle and after a
// refused one; the class and time are the attempt record's.
TEST_F(InfoTest, AfterACycleTheStatusLinesAreStatusEnvs) {
    DevLedger ledger;
    const std::string address = init();
    ASSERT_EQ(tarn({"config", "--dir", dir, "--api", ledger.url()}).status, 0);

    ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
    Lines got = info();
    EXPECT_EQ(statusEnvOf(got), readFile(dir + "/status.env"));
    EXPECT_EQ(got["ADDRESS"], address);
    EXPECT_EQ(got["REGISTERED"], "1");
    EXPECT_EQ(got["LAST_OK"], "1");
    EXPECT_EQ(got["SEQ"], "2");
    EXPECT_EQ(got["CLASS"], "");
    EXPECT_EQ(got["ATTEMPT_MS"], std::to_string(attempt()["atMs"].get<std::int64_t>()));
    EXPECT_NE(got["ATTEMPT_MS"], "0");
    EXPECT_EQ(got["RUNNING"], "0");
    EXPECT_EQ(got["NEXT_MS"], "0");

    ledger.rules({{"path", "heartbeat"}, {"status", 500}, {"body", "down\r\nfor\tmaintenance"}});
    ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
    got = info();
    EXPECT_EQ(statusEnvOf(got), readFile(dir + "/status.env"));
    EXPECT_EQ(got["LAST_OK"], "0");
    EXPECT_EQ(got["LAST_HTTP"], "500");
    EXPECT_EQ(got["CLASS"], "ledger");
    EXPECT_EQ(got["ATTEMPT_MS"], std::to_string(attempt()["atMs"].get<std::int64_t>()));
}

// Whatever the files hold, every value stays on its line, and asking again tells the same.
TEST_F(InfoTest, DamagedFilesStillGiveOneLineEach) {
    init();
    writeFile(dir + "/state.json",
              R"({"registered":true,"lastOK":"yes","lastHTTP":502,"lastError":"bad\ngateway\u0001\u007f\u0085 <x>","seq":7})");
    writeFile(dir + "/attempt.json", R"({"class":"ledger\nKEY=missing","atMs":5,"nextMs":9})", 0644);
    writeFile(dir + "/config.json", "not json");
    const Outcome first = tarn({"info", "--dir", dir});
    ASSERT_EQ(first.status, 0) << first.err;
    const Lines got = parsed(first.out);
    EXPECT_EQ(got.at("REGISTERED"), "1");
    EXPECT_EQ(got.at("LAST_OK"), "0");
    EXPECT_EQ(got.at("LAST_HTTP"), "502");
    EXPECT_EQ(got.at("LAST_ERROR"), "bad gateway <x>");
    EXPECT_EQ(got.at("SEQ"), "7");
    EXPECT_EQ(got.at("BEACON"), "off");  // a config.json that does not read counts as the defaults
    EXPECT_EQ(got.at("CLASS"), "ledger KEY=missing");
    EXPECT_EQ(got.at("ATTEMPT_MS"), "5");
    EXPECT_EQ(got.at("NEXT_MS"), "0");  // no daemon runs: its wake-up time is not told
    EXPECT_EQ(tarn({"info", "--dir", dir}).out, first.out);

    writeFile(dir + "/address.txt", "0xnot an address\n", 0644);
    EXPECT_EQ(info()["ADDRESS"], "");
}

// Polls info until `holds` is true of its lines; the last lines seen.
Lines infoWhere(const std::string& dir, const std::function<bool(const Lines&)>& holds, const Options& opts = {}) {
    Lines got;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
        const Outcome r = tarn({"info", "--dir", dir}, opts);
        if (r.status != 0) continue;
        got = parsed(r.out);
        if (holds(got)) break;
    }
    return got;
}

TEST_F(InfoTest, ARunningDaemonAndItsNextWakeUpThenNone) {
    DevLedger ledger;
    init();
    ASSERT_EQ(tarn({"config", "--dir", dir, "--api", ledger.url()}).status, 0);
    Child daemon = startTarn({"run", "--dir", dir}, clientEnv());
    const Lines running = infoWhere(dir, [](const Lines& l) { return l.at("ATTEMPT_MS") != "0"; });
    EXPECT_EQ(running.at("RUNNING"), "1") << daemon.out() << daemon.err();
    EXPECT_EQ(running.at("PID"), std::to_string(daemon.pid()));
    EXPECT_EQ(running.at("LAST_OK"), "1");
    EXPECT_EQ(running.at("NEXT_MS"), std::to_string(attempt()["nextMs"].get<std::int64_t>()));
    EXPECT_GT(std::stoll(running.at("NEXT_MS")), std::stoll(running.at("ATTEMPT_MS")));
    EXPECT_TRUE(daemon.running());

    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(20s), 0);
    const Lines stopped = info();
    EXPECT_EQ(stopped.at("RUNNING"), "0");
    EXPECT_EQ(stopped.at("PID"), "");
    EXPECT_EQ(stopped.at("NEXT_MS"), "0");
    EXPECT_EQ(stopped.at("ATTEMPT_MS"), running.at("ATTEMPT_MS"));
}

// Without the kernel's table of locks, the pid file names the daemon, and only a running daemon
// of this program for this very directory counts.
TEST_F(InfoTest, WithoutTheTableOfLocksThePidFileDecides) {
    if (const char* bin = std::getenv("TARN_LEDGER_BIN"); bin && *bin)
        GTEST_SKIP() << "only this build's binary reads another table of locks";
    Options noTable = clientEnv();
    noTable.env["TARN_TEST_PROC_LOCKS"] = tmp / "no-such-table";
    DevLedger ledger;
    init();
    ASSERT_EQ(tarn({"config", "--dir", dir, "--api", ledger.url()}).status, 0);
    const std::string other = tmp / "other";
    ASSERT_EQ(tarn({"init", "--dir", other}).status, 0);
    ASSERT_EQ(tarn({"config", "--dir", other, "--api", ledger.url()}).status, 0);

    Child daemon = startTarn({"run", "--dir", dir}, clientEnv());
    Child elsewhere = startTarn({"run", "--dir", other}, clientEnv());
    for (const std::string& d : {dir, other})
        ASSERT_EQ(infoWhere(d, [](const Lines& l) { return l.at("ATTEMPT_MS") != "0"; }).at("RUNNING"), "1");
    Lines got = info(noTable);
    EXPECT_EQ(got["RUNNING"], "1");
    EXPECT_EQ(got["PID"], std::to_string(daemon.pid()));
    EXPECT_NE(got["NEXT_MS"], "0");

    const std::string ownPid = readFile(dir + "/pid");
    struct Case {
        std::string what, pidFile;
    };
    for (const auto& [what, pidFile] : std::initializer_list<Case>{
             {"a process that is not this program", std::to_string(::getpid()) + "\n"},
             {"a daemon of another directory", std::to_string(elsewhere.pid()) + "\n"},
             {"no number", "none\n"}}) {
        SCOPED_TRACE(what);
        writeFile(dir + "/pid", pidFile, 0644);
        got = info(noTable);
        EXPECT_EQ(got["RUNNING"], "0");
        EXPECT_EQ(got["PID"], "");
        EXPECT_EQ(got["NEXT_MS"], "0");
        EXPECT_EQ(info()["PID"], std::to_string(daemon.pid())) << "the table of locks knows better";
    }
    writeFile(dir + "/pid", ownPid, 0644);
    for (Child* d : {&daemon, &elsewhere}) {
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait(20s), 0);
    }
    EXPECT_EQ(info(noTable)["RUNNING"], "0");
}

// info never takes the daemon lock, nor even opens daemon.lock: a daemon starting at that moment
// would find it held and end "already running".
TEST_F(InfoTest, TheDaemonLockIsNeverTaken) {
    if (const char* w = std::getenv("TARN_LEDGER_WRAPPER"); w && *w) GTEST_SKIP() << "system calls of an emulator";
    if (!fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    init();
    writeFile(dir + "/daemon.lock", "", 0600);
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", "trace=open,openat,flock", "-o", tmp / "trace"};
    for (const auto& word : tarnCommand()) argv.push_back(word);
    for (const std::string word : {"info", "--dir", dir.c_str()}) argv.push_back(word);
    Options traced;
    traced.noLeakCheck = true;  // LeakSanitizer cannot run under ptrace
    const Outcome r = run(argv, traced);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(r.out)["RUNNING"], "0");
    const std::string trace = readFile(tmp / "trace");
    EXPECT_EQ(trace.find("daemon.lock"), std::string::npos) << trace;
    EXPECT_NE(trace.find("key.lock"), std::string::npos) << trace;
}

// A directory that cannot be opened (a cut-off restore whose journal is damaged) is the one
// error: status 1, the reason on standard error, nothing on standard output.
TEST_F(InfoTest, ADirectoryThatCannotBeOpenedIsAnError) {
    init();
    std::filesystem::create_directory(dir + "/.restore");
    writeFile(dir + "/.restore/journal", "tarn_ledger restore journal 1\nfile ../key.json 0600\nend\n");
    const Outcome r = tarn({"info", "--dir", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "complete the restore cut off in " + dir + ": restore journal " + dir +
                         "/.restore/journal is damaged at \"file ../key.json 0600\"\n");
}

}  // namespace
}  // namespace tarn::test
