// The daemon as its users meet it: `tarn-ledger run` against the development ledger, driven by
// signals, single runs and the LAN beacon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tarn::test::Child;
using tarn::test::Options;
using tarn::test::ScratchDir;

// Each search resumes one character after the last hit, so overlapping copies would count too:
// "aa" occurs twice in "aaa". The log markers passed here cannot overlap themselves, so the result
// is the number of log entries.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the child's output holds `n` copies of `what`.
bool waitForCount(const Child& c, const std::string& what, std::size_t n, std::chrono::milliseconds limit) {
    // The steady clock keeps a change of the system time from stretching or shortening the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The count covers the child's output from its start, so `n` is a total and not the number of
    // new copies. Going past `n` between two polls also ends the wait, which is why tests that
    // need an exact number count again afterwards.
    while (count(c.out(), what) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One HTTP exchange with "Connection: close"; the raw answer, empty when nothing listens.
std::string httpExchange(const std::string& host, const std::string& request, int port = 8765) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    std::string got;
    // A failed connect and a short write both skip the reading and leave the answer empty, so a
    // caller sees the same result for both.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        // The 5 s limit applies to each wait for data, not to the whole exchange. Reading ends
        // when the peer closes, on a read error or after 5 s of silence, and what came until then
        // is returned. The "Connection: close" header spares the caller that last wait.
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n;
        while (::poll(&p, 1, 5000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// googletest builds a new fixture for each test, so ledger, directory and agent key are not shared
// between tests. dir_ is declared before ledger_ and therefore outlives it, which matters because
// the ledger's log lies in that directory.
class Daemon : public ::testing::Test {
protected:
    // The order matters: the ledger must be listening before its address can be read, and
    // configure() passes that address on. A fatal failure in here makes googletest skip the test
    // body.
    void SetUp() override {
        ledger_ = Child({tarn::test::devLedgerBinary(), "--port", "0", "--log", dir_ / "ledger.log"});
        ASSERT_TRUE(ledger_.waitForOutput("listening on ", 10s)) << ledger_.err();
        const std::string out = ledger_.out();
        const auto from = out.find("http://");
        api_ = out.substr(from, out.find_first_of("\r\n", from) - from);
        auto init = tarn::test::tarn({"init", "--dir", dir_.path()});
        ASSERT_EQ(init.status, 0) << init.err;
        // The first line that init prints is the agent's address, which the beacon test expects to
        // find in the answer.
        address_ = init.out.substr(0, init.out.find('\n'));
        configure({});
    }

    // Label and ledger URL are passed again on each call, with the test's own options after them.
    // The assertion leaves just this helper when it fails, so the calling test still runs on.
    void configure(std::vector<std::string> extra) {
        std::vector<std::string> args{"config", "--dir", dir_.path(), "--label", "test router", "--api", api_};
        args.insert(args.end(), extra.begin(), extra.end());
        auto st = tarn::test::tarn(args);
        ASSERT_EQ(st.status, 0) << st.err;
    }

    // Asks the development ledger to answer every request only after `ms` milliseconds.
    void slowLedger(int ms, int times = 0) {
        // For example slowLedger(800, 1) sends {"rules":[{"times":1,"delayMs":800}]}, a delay for
        // one request, while the default of 0 sets no such limit.
        const std::string body =
            R"({"rules":[{"times":)" + std::to_string(times) + R"(,"delayMs":)" + std::to_string(ms) + "}]}";
        const int port = std::stoi(api_.substr(api_.rfind(':') + 1));
        const std::string got = httpExchange("127.0.0.1",
                                             "POST /_control HTTP/1.1\r\nHost: l\r\nConnection: close\r\n"
                                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                             port);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    }

    // Returns once the start line is out, which can be well before the first cycle ends; tests
    // that need that cycle wait for kCycle themselves. The check is an EXPECT because googletest's
    // ASSERT macros work only in functions that return void.
    Child startDaemon(const Options& opts = {}) {
        Child d = tarn::test::startTarn({"run", "--dir", dir_.path()}, opts);
        EXPECT_TRUE(d.waitForOutput(" start\n", 10s)) << d.err();
        return d;
    }

    // The 10 s leave room for a cycle in progress to finish. Besides exit status 0, the stop line
    // must be the last output and standard error must be empty, so a test that ends here also
    // fails on a stray error message from earlier in the run.
    void stop(Child& d, int sig = SIGTERM) {
        d.signal(sig);
        const auto status = d.wait(10s);
        // Must be fatal: without a status there is nothing to dereference below.
        ASSERT_TRUE(status) << "still running after the stop signal";
        EXPECT_EQ(*status, 0) << d.err();
        const std::string out = d.out();
        EXPECT_TRUE(out.ends_with(" stop\n")) << out;
        EXPECT_EQ(d.err(), "");
    }

    ScratchDir dir_;
    Child ledger_;
    std::string api_, address_;
};

// Marks one successful heartbeat. The number after "seq=" is left out so that it matches whichever
// cycle logged it, and the "register" entry of a new agent does not match.
constexpr const char* kCycle = " heartbeat http=200 seq=";

TEST_F(Daemon, CyclesAtStartOnSigusr1AndOnASingleRunIgnoresSighup) {
    Child d = startDaemon();
    // The start cycle has to be over before the signals go out, or the next cycle could not be
    // told apart from it.
    ASSERT_TRUE(waitForCount(d, kCycle, 1, 15s)) << d.out();
    const std::string out = d.out();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tarn_ledger 1\.0\.0 start\n)")))
        << out;
    EXPECT_EQ(tarn::test::readFile(dir_ / "pid"), std::to_string(d.pid()) + "\n");
    EXPECT_EQ(tarn::test::fileMode(dir_ / "pid"), 0644u);
    // No core dump may ever hold the key.
    EXPECT_TRUE(std::regex_search(tarn::test::readFile("/proc/" + std::to_string(d.pid()) + "/limits"),
                                  std::regex(R"(Max core file size +0 +0 )")));

    // The default action of SIGHUP ends a process, so the cycle that follows SIGUSR1 shows that
    // the daemon survived it. That SIGHUP starts no cycle of its own shows in the final count.
    d.signal(SIGHUP);
    d.signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(d, kCycle, 2, 15s)) << d.out();

    // With a daemon running, the single run prints nothing and the new heartbeat appears in the
    // daemon's output, so it is the daemon that carries out the cycle.
    const auto once = tarn::test::tarn({"once", "--dir", dir_.path()});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out + once.err, "");
    ASSERT_TRUE(waitForCount(d, kCycle, 3, 15s)) << d.out();
    EXPECT_TRUE(d.running());

    stop(d);
    // One cycle each from the start, SIGUSR1 and the single run; a fourth would mean that SIGHUP
    // had triggered one.
    EXPECT_EQ(count(d.out(), kCycle), 3u);
    EXPECT_FALSE(tarn::test::fileExists(dir_ / "pid")) << "the PID file outlived the daemon";
    // Compares the content instead of requiring the file to be absent, so a PID file that belongs
    // to another daemon on this machine does not fail the test.
    EXPECT_NE(tarn::test::readFile("/tmp/tarn_ledger.pid"), std::to_string(d.pid()) + "\n");
}

TEST_F(Daemon, StopsOnSigtermOrSigintAfterTheCycleInProgress) {
    slowLedger(600);
    // Both rounds use the same directory, so the second daemon can start only if the first one
    // gave up its lock.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Child d = startDaemon();
        std::this_thread::sleep_for(200ms);  // the first cycle is waiting for the ledger now
        stop(d, sig);
        // Exactly one: the running cycle was completed and no further one was begun after the
        // signal.
        EXPECT_EQ(count(d.out(), kCycle), 1u) << "the cycle in progress was cut short";
        EXPECT_FALSE(tarn::test::fileExists(dir_ / "pid"));
    }
}

TEST_F(Daemon, ASecondRunSaysAlreadyRunningAndLeavesTheFirstAlone) {
    Child d = startDaemon();
    const auto second = tarn::test::tarn({"run", "--dir", dir_.path()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "already running\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(tarn::test::readFile(dir_ / "pid"), std::to_string(d.pid()) + "\n");
    ASSERT_TRUE(waitForCount(d, kCycle, 1, 15s)) << d.out();
    // The refused second run must not have disturbed the first daemon, which still has to answer
    // signals.
    d.signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(d, kCycle, 2, 15s)) << d.out();
    stop(d);
}

TEST_F(Daemon, RequestsDuringACycleQueueAtMostTwoMore) {
    slowLedger(400);  // a cycle of two requests takes about 0.8 s
    Child d = startDaemon();
    // 150 ms falls within the 400 ms that the ledger takes for its first answer, so the signals
    // arrive during the first cycle.
    std::this_thread::sleep_for(150ms);
    // Pending standard signals of the same number merge, so three may be seen as one. That is why
    // the test accepts a range: one cycle running plus one or two more.
    for (int i = 0; i < 3; ++i) d.signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(d, kCycle, 2, 15s)) << d.out();
    // If all three signals were queued there would be four cycles. After the second, two more of
    // at most about 0.8 s each would fit into this wait and show up in the count.
    std::this_thread::sleep_for(2500ms);  // room for more cycles than allowed, were they queued
    const auto cycles = count(d.out(), kCycle);
    EXPECT_GE(cycles, 2u);
    EXPECT_LE(cycles, 3u) << d.out();
    stop(d);
}

// The next timed cycle comes one interval after the previous cycle ended, also when a request
// started that cycle.
TEST_F(Daemon, RepeatsCyclesOnItsTimerCountedFromTheLastCycle) {
    if (const char* bin = std::getenv("TARN_LEDGER_BIN"); bin && *bin)
        GTEST_SKIP() << "only this build's binary lets a test shorten the interval";
    Options opts;
    // Timeline in ms after the first cycle: its timer is due at 1500, the signal at 700 starts the
    // second cycle, and re-arming moves the expiry to about 2200. The check at about 1800 lies
    // between the two, so a third cycle there could only come from the old timer.
    opts.env["TARN_TEST_INTERVAL_MS"] = "1500";
    Child d = startDaemon(opts);
    ASSERT_TRUE(waitForCount(d, kCycle, 1, 15s)) << d.out();
    std::this_thread::sleep_for(700ms);
    d.signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(d, kCycle, 2, 15s)) << d.out();
    std::this_thread::sleep_for(1100ms);  // past the expiry the first cycle had set
    EXPECT_EQ(count(d.out(), kCycle), 2u) << "the timer was not re-armed after the requested cycle";
    // No signal is sent any more, so cycles three and four must both come from the timer.
    EXPECT_TRUE(waitForCount(d, kCycle, 4, 15s)) << d.out();
    stop(d);
}

TEST_F(Daemon, ACycleThatFailsIsLoggedAndTheNextOneRuns) {
    Child d = startDaemon();
    ASSERT_TRUE(waitForCount(d, kCycle, 1, 15s)) << d.out();
    // The cycle logs before it publishes; status.env is the last file written.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The first heartbeat has sequence number 2 because registering the new agent used 1. Taking
    // the snapshot before this appears would compare against files that are still being written.
    while (tarn::test::readFile(dir_ / "status.env").find("SEQ=2\n") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no status published";
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> published;
    for (const char* f : {"state.json", "status.json", "status.env"}) published.push_back(tarn::test::readFile(dir_ / f));

    // Moves the key aside within the same directory, so that the same file can be put back later.
    ASSERT_EQ(::rename((dir_ / "key.json").c_str(), (dir_ / "key.away").c_str()), 0);
    d.signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(d, " cycle keystore not found\n", 1, 15s)) << d.out();
    std::vector<std::string> after;
    for (const char* f : {"state.json", "status.json", "status.env"}) after.push_back(tarn::test::readFile(dir_ / f));
    EXPECT_EQ(after, published) << "a cycle without its key wrote the status files";

    ASSERT_EQ(::rename((dir_ / "key.away").c_str(), (dir_ / "key.json").c_str()), 0);
    d.signal(SIGUSR1);
    // The failed cycle logs no kCycle entry, so the second copy proves that the daemon recovered
    // once the key was back.
    ASSERT_TRUE(waitForCount(d, kCycle, 2, 15s)) << d.out();
    stop(d);
}

TEST_F(Daemon, ASingleRunHoldsTheLockWhileItsCycleRuns) {
    slowLedger(600);  // the single run's cycle takes over a second
    Child once = tarn::test::startTarn({"once", "--dir", dir_.path()});
    // By now the single run should have its lock and be waiting for the first delayed answer, with
    // most of its cycle still ahead.
    std::this_thread::sleep_for(300ms);
    Options opts;
    // Limits the wait in case the run does not give way and stays up as a daemon.
    opts.timeout = 10s;
    const auto run = tarn::test::tarn({"run", "--dir", dir_.path()}, opts);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "already running\n");
    EXPECT_EQ(run.out, "");
    // The result is compared without unwrapping it, so a run that has not ended within 10 s fails
    // here as well.
    EXPECT_EQ(once.wait(10s), 0) << once.err();
    EXPECT_EQ(once.out() + once.err(), "");
    // The single run is silent on success, so the published status has to show that its cycle went
    // through.
    EXPECT_NE(tarn::test::readFile(dir_ / "status.env").find("LAST_OK=1\n"), std::string::npos);
}

TEST_F(Daemon, ServesTheBeaconWithTheAgentAddress) {
    configure({"--beacon", "1", "--listen", "127.0.0.31:8765"});
    Child d = startDaemon();
    ASSERT_TRUE(d.waitForOutput(" beacon 127.0.0.31:8765\n", 10s)) << d.out();
    const std::string got = httpExchange("127.0.0.31", "GET /anything HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    // Compares the end of the raw answer, where the JSON body stands after the headers, so the
    // headers may vary.
    EXPECT_TRUE(got.ends_with(R"({"tarn":"qz-agent","role":"router","version":"1.0.0","agent":")" + address_ +
                              R"(","module":"tarn_ledger"})"))
        << got;
    stop(d);
    EXPECT_EQ(httpExchange("127.0.0.31", "GET / HTTP/1.1\r\n\r\n"), "") << "the beacon outlived the daemon";
}

TEST_F(Daemon, ABeaconThatCannotBindIsLoggedAndCyclesGoOn) {
    configure({"--beacon", "1", "--listen", "192.0.2.1:8765"});  // documentation range: bound, never reached
    Child d = startDaemon();
    ASSERT_TRUE(waitForCount(d, kCycle, 1, 15s)) << d.out();
    // The text after the last colon is the system's reason and is left open. As stop() requires an
    // empty standard error, this message may appear in the log alone.
    EXPECT_NE(d.out().find(" beacon not started: bind 192.0.2.1:8765: "),
              std::string::npos)
        << d.out();
    stop(d);
}

TEST_F(Daemon, AStartThatFailsEndsTheRunWithoutLogLinesOrPidFiles) {
    tarn::test::writeFile(dir_ / "config.json", R"({"beacon":"yes"})");
    const std::string missing = dir_ / "gone";
    struct Case {
        std::string dir, err;  // err: empty for any text
    };
    // The first case has a directory whose configuration does not load; the second has no
    // directory, so the run already fails at opening the lock file.
    for (const auto& [dir, err] : {Case{dir_.path(), ""},
                                   Case{missing, "open " + missing + "/daemon.lock: No such file or directory\n"}}) {
        SCOPED_TRACE(dir);
        const auto r = tarn::test::tarn({"run", "--dir", dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "no log line before the configuration loaded";
        if (err.empty()) EXPECT_NE(r.err, "");
        else EXPECT_EQ(r.err, err);
        EXPECT_FALSE(tarn::test::fileExists(dir + "/pid"));
    }
    // The failed run must not create the missing directory either.
    EXPECT_FALSE(tarn::test::fileExists(missing));
}

// Wall-clock time, because it is compared with times that another process wrote into its record.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// attempt.json once `ready` holds for it (it is written after the cycle's log lines).
nlohmann::json recordWhen(const std::string& dir, const std::function<bool(const nlohmann::json&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        const std::string text = tarn::test::readFile(dir + "/attempt.json");
        // Parsing without exceptions turns missing or incomplete text into a discarded value,
        // which counts as not ready and is tried again.
        const auto r = nlohmann::json::parse(text, nullptr, false);
        if (!r.is_discarded() && ready(r)) return r;
        if (std::chrono::steady_clock::now() > until) {
            // Records a non-fatal failure, since a function with a return value cannot use ASSERT;
            // the caller goes on with the last value read.
            ADD_FAILURE() << "attempt.json never got there: " << text;
            return r;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The record names when the daemon started and when it wakes next: the time its timer was
// re-armed for, which is when the next cycle really comes; 0 once the daemon stopped.
TEST_F(Daemon, TheAttemptRecordSaysWhenTheDaemonStartedAndWakesNext) {
    if (const char* bin = std::getenv("TARN_LEDGER_BIN"); bin && *bin)
        GTEST_SKIP() << "only this build's binary lets a test shorten the interval";
    configure({"--public-status", dir_ / "www/status.json"});
    // Leaves a finished attempt behind whose atMs is the baseline for telling the daemon's own
    // attempts from the earlier one.
    ASSERT_EQ(tarn::test::tarn({"once", "--dir", dir_.path()}).status, 0);
    const nlohmann::json single = recordWhen(dir_.path(), [](const auto& r) { return r["ok"] == true; });
    EXPECT_EQ(single["startedMs"], 0);
    EXPECT_EQ(single["nextMs"], 0);

    slowLedger(800, 1);  // the first cycle's heartbeat: time to read the start record
    Options opts;
    opts.env["TARN_TEST_INTERVAL_MS"] = "1500";
    const std::int64_t before = nowMs();
    Child d = startDaemon(opts);
    // The single run left startedMs at 0, so the first other value comes from the daemon's start
    // record.
    const nlohmann::json started = recordWhen(dir_.path(), [](const auto& r) { return r["startedMs"] != 0; });
    const std::int64_t startedMs = started["startedMs"];
    EXPECT_GE(startedMs, before);
    EXPECT_EQ(started["nextMs"], startedMs) << "the first cycle runs at once";
    EXPECT_EQ(started["atMs"], single["atMs"]) << "the last attempt is kept until the first cycle ends";
    EXPECT_EQ(started["type"], "heartbeat");

    const auto first = recordWhen(dir_.path(), [&](const auto& r) { return r["atMs"] > single["atMs"]; });
    const std::int64_t firstNext = first["nextMs"];
    // The wake time is the interval of 1500 ms after the attempt, plus up to 300 ms for the work
    // between noting atMs and re-arming the timer.
    EXPECT_GE(firstNext - first["atMs"].get<std::int64_t>(), 1500);
    EXPECT_LT(firstNext - first["atMs"].get<std::int64_t>(), 1800);
    EXPECT_EQ(first["startedMs"], startedMs);

    // The timed cycle comes at the time the record named.
    const auto second = recordWhen(dir_.path(), [&](const auto& r) { return r["atMs"] > first["atMs"]; });
    // The attempt is stamped no earlier than the announced wake time, with 500 ms allowed for
    // waking up and the exchange. The ledger's one delayed answer has been used up by the first
    // cycle.
    EXPECT_GE(second["atMs"].get<std::int64_t>(), firstNext);
    EXPECT_LT(second["atMs"].get<std::int64_t>(), firstNext + 500);
    EXPECT_GE(second["nextMs"].get<std::int64_t>(), second["atMs"].get<std::int64_t>() + 1500);
    EXPECT_EQ(second["startedMs"], startedMs);

    stop(d);
    // The daemon has exited, so the record is final and needs no polling.
    const std::string text = tarn::test::readFile(dir_ / "attempt.json");
    const auto stopped = nlohmann::json::parse(text);
    EXPECT_EQ(stopped["nextMs"], 0);
    EXPECT_EQ(stopped["startedMs"], startedMs);
    EXPECT_EQ(stopped["ok"], true);
    // The public copy takes its name from the configured one, status.json becoming
    // status.attempt.json, and must match byte for byte even after the stop.
    EXPECT_EQ(tarn::test::readFile(dir_ / "www/status.attempt.json"), text);
}

// run --log FILE: the same lines go to FILE, the service's notes among them, and the daemon
// follows the file when a note moves it aside.
TEST_F(Daemon, LogsToAFileThatNotesShareAndRotate) {
    const std::string log = dir_ / "log.txt";
    // startDaemon() cannot be used: with --log the start line goes to the file and standard output
    // stays empty.
    Child d = tarn::test::startTarn({"run", "--dir", dir_.path(), "--log", log});
    const auto waitInLog = [&](const std::string& what) {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (tarn::test::readFile(log).find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(waitInLog(" heartbeat http=200 seq=2\n")) << tarn::test::readFile(log) << d.err();
    EXPECT_EQ(tarn::test::fileMode(log), 0644u);
    const auto note = tarn::test::tarn({"note", "--log", log, "tarnledger:", "restarted"});
    ASSERT_EQ(note.status, 0) << note.err;
    EXPECT_EQ(note.out + note.err, "");
    // regex_match must cover the whole file, so it holds exactly these four entries: start,
    // register, heartbeat and note. The second entry's time may be a second later than the first,
    // hence the optional back-reference followed by free text.
    EXPECT_TRUE(std::regex_match(tarn::test::readFile(log),
                                 std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )tarn_ledger 1\.0\.0 start\n)"
                                            R"(\1?[^\n]*register http=200 seq=1\n[^\n]* heartbeat http=200 seq=2\n)"
                                            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tarnledger: restarted\n)")))
        << tarn::test::readFile(log);

    // Each note adds 30021 bytes, so two of them stay below 65536 and the third goes past it; the
    // loop needs only a few rounds until the old log is moved to ".1".
    const std::string big(30000, 'n');
    while (!tarn::test::fileExists(log + ".1")) ASSERT_EQ(tarn::test::tarn({"note", "--log", log, big}).status, 0);
    d.signal(SIGUSR1);
    // The log name now refers to a new file, so sequence number 3 appears there only if the daemon
    // has opened it anew.
    ASSERT_TRUE(waitInLog(" heartbeat http=200 seq=3\n")) << "the daemon wrote on into the old file";
    // stop() would look for the stop line on standard output, which is empty here.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(10s), 0);
    EXPECT_EQ(d.out() + d.err(), "") << "nothing on standard output with --log";
    EXPECT_TRUE(tarn::test::readFile(log).ends_with(" stop\n"));
    // The old file may hold up to 65536 bytes before its last entry, which adds the note, a
    // 20-character time stamp with its space, and a newline: 65536 + 30000 + 21 = 95557.
    EXPECT_LE(std::filesystem::file_size(log + ".1"), 65536u + big.size() + 21);
}

TEST_F(Daemon, AnErrorThatEndsTheRunIsTheLastLineOfItsLog) {
    const std::string log = dir_ / "log.txt";
    tarn::test::writeFile(dir_ / "config.json", R"({"beacon":"yes"})");
    const auto r = tarn::test::tarn({"run", "--dir", dir_.path(), "--log", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // The error text becomes part of a pattern, so its special characters are escaped first: "a.b"
    // turns into "a\.b". As the match covers the whole file, this one entry is all the log holds,
    // with no start line before it.
    EXPECT_TRUE(std::regex_match(tarn::test::readFile(log),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tarn_ledger stopped: )" +
                                            std::regex_replace(r.err, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
        << tarn::test::readFile(log);
}

// Whatever is planted at the log's name, run and note refuse it at once and write nowhere else.
TEST_F(Daemon, ALogThatIsNotARegularFileIsRefused) {
    const std::string victim = dir_ / "victim";
    // The link points here, so unchanged content at the end shows that neither command wrote
    // through it.
    tarn::test::writeFile(victim, "keep");
    std::filesystem::create_symlink(victim, dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    for (const char* name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        const std::string log = dir_ / name;
        Options opts;
        // Opening a FIFO for writing normally blocks until a reader comes, so a command that did
        // this would hang; the timeout limits the wait.
        opts.timeout = 10s;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"run", "--dir", dir_.path(), "--log", log}, {"note", "--log", log, "x"}}) {
            SCOPED_TRACE(args[0]);
            const auto r = tarn::test::tarn(args, opts);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // Both commands must give the same message for both kinds of file.
            EXPECT_EQ(r.err, "open " + log + ": not a regular file\n");
        }
        EXPECT_FALSE(tarn::test::fileExists(dir_ / "pid")) << "a daemon started";
    }
    EXPECT_EQ(tarn::test::readFile(victim), "keep");
}

}  // namespace
