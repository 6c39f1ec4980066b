// A restore cut off, raced or starved, through the real tarn-ledger binary: killed at every step
// of its journal and at random moments, each time followed by a command that finds the identity
// before or after the restore, whole, with its counter; every command that opens the directory
// completes or drops the journal first; backup and once wait for a restore in progress; a full
// disk leaves nothing half made; nothing is written outside the state directory.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

constexpr int kKilled = 128 + SIGKILL;

// The step hook is compiled into this build's binary only.
bool stepHook() {
    const char* bin = std::getenv("TARN_LEDGER_BIN");
    return !bin || !*bin;
}

std::vector<std::string> replacedDirs(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("replaced-")) out.push_back(e.path().string());
    return out;
}

// The directory before: identity A with its counter at 41, its status files and public copy;
// the archive: identity B at 7 with another label, restored with --replace. After any cut the
// directory holds A as it was, or B whole with the counter at 41 and A kept aside.
// Runs BODY (shell lines; "$@" is the agent, $FLASH/state the state directory) with a copy of
// STATE on a 512 KiB tmpfs in a mount namespace of its own, filled page by page until FREE pages
// are left, then copies the directory back to $RESULT/state. False when this machine offers no
// such namespace (why in `why`).
bool onSmallFlash(const std::map<std::string, std::string>& vars, const std::string& body, std::string& why) {
    const std::string script = R"(
set -e
mount -t tmpfs -o size=512k tarn-full "$FLASH"
mkdir "$FLASH/state"
cp -a "$STATE/." "$FLASH/state/"
i=0
while dd if=/dev/zero of="$FLASH/fill.$i" bs=4096 count=1 2>/dev/null; do i=$((i+1)); done
j=0
while [ "$j" -lt "$FREE" ]; do rm -f "$FLASH/fill.$j"; j=$((j+1)); done
set +e
)" + body + R"(
set -e
mkdir "$RESULT/state"
cp -a "$FLASH/state/." "$RESULT/state/"
)";
    std::vector<std::string> argv{"unshare", "-Urm", "sh", "-c", script, "sh"};
    for (const std::string& w : tarnCommand()) argv.push_back(w);
    Options env;
    env.env = vars;
    const Outcome u = run(argv, env);
    why = u.err;
    return u.status == 0 && fileExists(vars.at("RESULT") + "/rc");
}

class CutOff : public ::testing::Test {
protected:
    ScratchDir tmp;
    std::string dir = tmp / "state";
    std::string www = tmp / "www";
    std::string archive = tmp / "b.tar.gz";
    std::string api = "http://127.0.0.1:9";

    void SetUp() override {
        std::filesystem::create_directories(www);
        reset();
    }
    void reset() {
        std::filesystem::remove_all(dir);
        makeState(dir, identityA(), "41\n", configOf("a", api, false, "", www + "/status.json"));
        for (const std::string& f : {dir + "/state.json", dir + "/status.json", dir + "/status.env", www + "/status.json"})
            writeFile(f, "of A\n", 0644);
        writeFile(archive, archiveOf(backupOf(identityB(), "7\n", configOf("b", api))));
    }
    Outcome restore(const Options& opts = {}) { return tarn({"restore", "--dir", dir, archive, "--replace"}, opts); }
    static Options atStep(int n) {
        Options o;
        o.env["TARN_TEST_JOURNAL_STEP"] = std::to_string(n);
        o.noLeakCheck = true;  // killed on purpose
        return o;
    }

    // What the files say, read here without any command (which would complete the restore).
    enum class Holds { A, B, Mix, Other };
    Holds holds() const {
        const std::string json = readFile(dir + "/key.json"), pass = readFile(dir + "/key.pass");
        const bool a = json == identityA().keyJSON && pass == identityA().keyPass;
        const bool b = json == identityB().keyJSON && pass == identityB().keyPass;
        if (a) return Holds::A;
        if (b) return Holds::B;
        if ((json == identityA().keyJSON || json == identityB().keyJSON) &&
            (pass == identityA().keyPass || pass == identityB().keyPass))
            return Holds::Mix;
        return Holds::Other;
    }
    bool journalWaits() const { return fileExists(dir + "/.restore/journal"); }

    // After a command has opened the directory: one identity, whole, as `want` says (A or B;
    // Other for either), address.txt its own, the counter 41, and what goes with it.
    void expectWhole(Holds want = Holds::Other, bool cycled = false) const {
        EXPECT_FALSE(fileExists(dir + "/.restore"));
        const Holds h = holds();
        ASSERT_TRUE(h == Holds::A || h == Holds::B) << "a mix of two identities";
        if (want != Holds::Other) {
            ASSERT_EQ(h == Holds::A ? 'A' : 'B', want == Holds::A ? 'A' : 'B');
        }
        const Identity& id = h == Holds::A ? identityA() : identityB();
        EXPECT_EQ(readFile(dir + "/address.txt"), id.address + "\n");
        // Nothing half put into place is left behind (a later write of that file would refuse
        // a new name that has more than one link).
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
        // Never below the counter before; a cycle since counts on from there.
        if (cycled) {
            EXPECT_GT(std::stoll(readFile(dir + "/seq")), 41);
        } else {
            EXPECT_EQ(readFile(dir + "/seq"), "41\n");
        }
        const auto kept = replacedDirs(dir);
        if (h == Holds::A) {
            EXPECT_TRUE(kept.empty());
            if (!cycled) {
                EXPECT_EQ(readFile(dir + "/state.json"), "of A\n");
            }
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(readFile(kept[0] + "/key.json"), identityA().keyJSON);
            EXPECT_EQ(readFile(kept[0] + "/key.pass"), identityA().keyPass);
            EXPECT_EQ(readFile(kept[0] + "/state.json"), "of A\n");
            EXPECT_NE(readFile(dir + "/config.json").find("\"label\": \"b\""), std::string::npos);
            if (!cycled) {
                EXPECT_FALSE(fileExists(dir + "/state.json"));
                EXPECT_FALSE(fileExists(www + "/status.json"));
            }
        }
    }

    // The first step at which a killed restore leaves what `found` looks for; 0 when none.
    int firstStepWhere(const std::function<bool()>& found) {
        for (int n = 1; n < 200; ++n) {
            reset();
            const Outcome r = restore(atStep(n));
            if (r.status != kKilled) return 0;
            if (found()) return n;
        }
        return 0;
    }
};

TEST_F(CutOff, KilledAtEveryStepThenKilledAgainWhileCompleting) {
    if (!stepHook()) GTEST_SKIP() << "the journal's step hook is in this build's binary only";
    int committedAt = 0, steps = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at step " + std::to_string(n));
        ASSERT_LT(n, 200);
        reset();
        const Outcome r = restore(atStep(n));
        if (r.status == 0) {  // past its last step: ran to the end
            steps = n - 1;
            break;
        }
        ASSERT_EQ(r.status, kKilled) << r.out << r.err;
        if (journalWaits() && !committedAt) committedAt = n;
        // The next commands open the directory; the first ones are killed in turn at their
        // first, second, ... step, so a completion cut off again goes on from wherever it was.
        for (int m = 1;; ++m) {
            ASSERT_LT(m, 100);
            const Outcome next = tarn({"status", "--dir", dir}, atStep(m));
            if (next.status != kKilled) break;
        }
        const Outcome address = tarn({"address", "--dir", dir});
        ASSERT_EQ(address.status, 0) << address.err;
        expectWhole(committedAt && n >= committedAt ? Holds::B : Holds::A);
        EXPECT_EQ(address.out, readFile(dir + "/address.txt"));
    }
    EXPECT_GT(committedAt, 5) << "the journal is written after the staging";
    EXPECT_GT(steps, committedAt + 5) << "and the files are moved after it";
}

TEST_F(CutOff, KilledAtRandomMomentsAtLeastFiftyTimes) {
    using Clock = std::chrono::steady_clock;
    // Waits until the restore has begun to stage (true), or has ended (false).
    const auto staging = [&](Child& c) {
        while (!fileExists(dir + "/.restore")) {
            if (!c.running()) return false;
            std::this_thread::sleep_for(100us);
        }
        return true;
    };
    // How long a whole restore takes here, and how long its staging, commit and completion.
    const auto start = Clock::now();
    Child first = startTarn({"restore", "--dir", dir, archive, "--replace"});
    ASSERT_TRUE(staging(first));
    const auto staged = Clock::now();
    ASSERT_EQ(first.wait(30s), 0);
    Clock::duration whole = Clock::now() - start, journal = Clock::now() - staged;
    expectWhole(Holds::B);
    std::printf("a restore takes %lld ms here, %lld ms of it from the staging on\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(journal).count()));

    // One kill in three anywhere in the run, the others within the journal's part of it.
    std::mt19937 rng(20260520);
    const auto upTo = [&](Clock::duration d) {
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        return std::chrono::microseconds(std::uniform_int_distribution<long long>(0, us)(rng));
    };
    int kills = 0, seenA = 0, seenB = 0;
    for (int round = 0; kills < 60; ++round) {
        ASSERT_LT(round, 400) << "the restores end before they can be killed";
        reset();
        Options killed;
        killed.noLeakCheck = true;
        Child c = startTarn({"restore", "--dir", dir, archive, "--replace"}, killed);
        if (round % 3 == 0) {
            std::this_thread::sleep_for(upTo(whole));
        } else if (staging(c)) {
            std::this_thread::sleep_for(upTo(journal));
        }
        c.signal(SIGKILL);
        const auto status = c.wait(30s);
        ASSERT_TRUE(status);
        if (*status == kKilled) ++kills;
        else whole = whole * 4 / 5, journal = journal * 4 / 5;  // it ended first: the first run was slow, aim earlier
        const Outcome address = tarn({"address", "--dir", dir});
        ASSERT_EQ(address.status, 0) << address.err;
        expectWhole();
        (holds() == Holds::A ? seenA : seenB)++;
        if (HasFailure()) break;
    }
    std::printf("%d kills: afterwards %d times the identity before, %d times the restored one\n", kills, seenA, seenB);
}

// A cut-off restore is completed (journal written) or dropped (not yet) by whichever command
// opens the directory next, before it does anything else.
TEST_F(CutOff, EveryCommandCompletesOrDropsItFirst) {
    if (!stepHook()) GTEST_SKIP() << "the journal's step hook is in this build's binary only";
    DevLedger ledger;
    api = ledger.url();
    // Where the cut leaves the files staged but no journal, and where it leaves a mix in place.
    const int staged = firstStepWhere([&] { return fileExists(dir + "/.restore/key.pass") && !journalWaits(); });
    const int mix = firstStepWhere([&] { return holds() == Holds::Mix; });
    ASSERT_GT(staged, 0);
    ASSERT_GT(mix, staged);
    ASSERT_TRUE(journalWaits());

    const std::string keyFile = tmp / "key.hex";
    const std::string other = tmp / "other.tar.gz";
    writeFile(other, archiveOf(backupOf(identityA(), "1\n", configOf("a", api))));
    struct Command {
        std::string what;
        std::function<void(Holds)> run;  // runs it and checks what it says of the identity
        bool cycles = false;             // writes the status files of the identity it finds
    };
    const auto address = [](Holds h) { return (h == Holds::A ? identityA() : identityB()).address; };
    const std::vector<Command> commands{
        {"address", [&](Holds h) { EXPECT_EQ(firstLine(tarn({"address", "--dir", dir}).out), address(h)); }},
        {"status", [&](Holds) { EXPECT_EQ(tarn({"status", "--dir", dir}).status, 0); }},
        {"info",
         [&](Holds h) {
             const Outcome r = tarn({"info", "--dir", dir});
             ASSERT_EQ(r.status, 0) << r.err;
             EXPECT_TRUE(r.out.starts_with("KEY=present\nADDRESS=" + address(h) + "\n")) << r.out;
         }},
        {"backup",
         [&](Holds h) {
             const Outcome r = tarn({"backup", "--dir", dir, tmp / "taken.tar.gz"});
             ASSERT_EQ(r.status, 0) << r.err;
             EXPECT_TRUE(r.out.starts_with("ADDRESS=" + address(h) + "\nSEQ=41\n")) << r.out;
         }},
        {"dry-run", [&](Holds h) {
             const Outcome r = tarn({"dry-run", "--dir", dir});
             ASSERT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(json::parse(r.out)["agent"], address(h));
         }},
        {"config",
         [&](Holds h) {
             EXPECT_EQ(tarn({"config", "--dir", dir, "--api", api, "--label", h == Holds::A ? "a" : "b"}).status, 0);
         }},
        {"once",
         [&](Holds h) {
             ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
             EXPECT_EQ(json::parse(readFile(dir + "/status.json"))["address"], address(h));
         },
         true},
        {"run",
         [&](Holds h) {
             Options o = clientEnv();
             Child d = startTarn({"run", "--dir", dir}, o);
             ASSERT_TRUE(d.waitForOutput(" http=", 20s)) << d.out() << d.err();
             d.signal(SIGTERM);
             ASSERT_TRUE(d.wait(20s));
             EXPECT_EQ(json::parse(readFile(dir + "/status.json"))["address"], address(h));
         },
         true},
        {"init", [&](Holds h) { EXPECT_EQ(firstLine(tarn({"init", "--dir", dir}).out), address(h)); }},
        {"import",
         [&](Holds) {
             writeFile(keyFile, "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318\n");
             EXPECT_EQ(tarn({"import", "--dir", dir, "--key-file", keyFile}).err, "keystore already exists\n");
         }},
        {"restore",
         [&](Holds h) {
             const Outcome r = tarn({"restore", "--dir", dir, other});
             EXPECT_TRUE(r.out.starts_with(h == Holds::A ? "RESULT=restored\n" : "RESULT=confirm\n")) << r.out;
         }},
    };
    for (const Command& c : commands) {
        for (const auto& [n, want] : {std::pair{staged, Holds::A}, std::pair{mix, Holds::B}}) {
            SCOPED_TRACE(c.what + (want == Holds::A ? ", staged only" : ", committed"));
            reset();
            ASSERT_EQ(restore(atStep(n)).status, kKilled);
            ASSERT_TRUE(fileExists(dir + "/.restore"));
            c.run(want);
            expectWhole(want, c.cycles);
        }
    }
}

// Another backup or cycle meets the directory before or after a restore, never during it.
TEST_F(CutOff, BackupAndOnceWaitForARestoreInProgress) {
    if (!stepHook()) GTEST_SKIP() << "the journal's step hook is in this build's binary only";
    DevLedger ledger;
    api = ledger.url();
    const int mix = firstStepWhere([&] { return holds() == Holds::Mix; });
    ASSERT_GT(mix, 0);
    struct Case {
        std::string what;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"backup", {"backup", "--dir", dir, tmp / "during.tar.gz"}},
                          Case{"once", {"once", "--dir", dir}}}) {
        SCOPED_TRACE(c.what);
        reset();
        Options paused = atStep(mix);
        paused.env["TARN_TEST_JOURNAL_PAUSE_MS"] = "1500";
        Child restoring = startTarn({"restore", "--dir", dir, archive, "--replace"}, paused);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (holds() != Holds::Mix) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << restoring.err();
            std::this_thread::sleep_for(5ms);
        }
        const Outcome r = tarn(c.args, clientEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(restoring.wait(20s));
        EXPECT_TRUE(restoring.out().starts_with("RESULT=restored\n")) << restoring.out();
        expectWhole(Holds::B, c.what == "once");
        if (c.what == "backup") {
            EXPECT_TRUE(r.out.starts_with("ADDRESS=" + identityB().address + "\n")) << r.out;
            const Outcome back = tarn({"restore", "--dir", tmp / "elsewhere", tmp / "during.tar.gz"});
            EXPECT_EQ(back.status, 0) << back.out << back.err;
        } else {
            EXPECT_EQ(json::parse(readFile(dir + "/status.json"))["address"], identityB().address);
            for (const auto& req : ledger.requests())
                EXPECT_NE(req["body"].get<std::string>().find(identityB().address), std::string::npos);
        }
    }
}

// The add-on's former shell restore staged the files in .restore and marked them "ready": an
// upgrade finds such a staging completed (the files moved so far stay moved), else dropped.
TEST_F(CutOff, TheFormerShellStagingIsCompletedOrDropped) {
    const std::string staged = dir + "/.restore";
    const auto stageOldWay = [&](bool ready, bool keyPassMoved) {
        reset();
        std::filesystem::create_directory(staged);
        writeFile(staged + "/key.json", identityB().keyJSON);
        if (keyPassMoved) writeFile(dir + "/key.pass", identityB().keyPass);
        else writeFile(staged + "/key.pass", identityB().keyPass);
        writeFile(staged + "/address.txt", identityB().address + "\n", 0644);
        writeFile(staged + "/seq", "9223372036854775808\n");  // the old compare let this through
        writeFile(staged + "/config.json", configOf("b"));
        writeFile(staged + "/new-identity", "");
        if (ready) writeFile(staged + "/ready", "");
    };
    stageOldWay(false, false);
    EXPECT_EQ(firstLine(tarn({"address", "--dir", dir}).out), identityA().address);
    EXPECT_FALSE(fileExists(staged));
    EXPECT_EQ(readFile(dir + "/state.json"), "of A\n");

    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "key.pass moved already" : "nothing moved yet");
        stageOldWay(true, moved);
        EXPECT_EQ(firstLine(tarn({"address", "--dir", dir}).out), identityB().address);
        EXPECT_FALSE(fileExists(staged));
        EXPECT_EQ(readFile(dir + "/address.txt"), identityB().address + "\n");
        EXPECT_EQ(readFile(dir + "/seq"), "41\n") << "a counter beyond 64 bits is not taken";
        EXPECT_FALSE(fileExists(dir + "/state.json"));
        EXPECT_FALSE(fileExists(www + "/status.json"));
    }
}

// A restore that cannot copy the identity it replaces (the flash is full) leaves no part of the
// copy and no staging behind, and says the directory was not changed, which it was not.
TEST_F(CutOff, AFullDiskLeavesNoPartialCopy) {
    writeFile(dir + "/state.json", std::string(3000, 's'), 0600);
    const Tree before = treeOf(dir);
    const auto expectUnchanged = [&](const Outcome& r, const std::string& reason, Tree after) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "RESULT=failed\nREASON=local\nADDRESS=" + identityB().address + "\nTAKEN_MS=1700000000000\n");
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("; the state directory was not changed\n")) << r.err;
        after.erase("seq.lock");  // the counter's lock, taken to read it
        EXPECT_EQ(after, before);
    };

    // A file-size limit: the copy of the 3000-byte state.json fails after the others were made.
    Options limited;
    limited.fileSizeLimit = 2048;
    expectUnchanged(restore(limited), "File too large", treeOf(dir));

    // A flash that is full: three pages left, where the copy needs six.
    const std::string flash = tmp / "flash", result = tmp / "result";
    std::filesystem::create_directories(flash);
    std::filesystem::create_directories(result);
    std::string why;
    if (!onSmallFlash({{"FLASH", flash}, {"STATE", dir}, {"RESULT", result}, {"ARCHIVE", archive}, {"FREE", "3"}},
                      R"("$@" restore --dir "$FLASH/state" "$ARCHIVE" --replace > "$RESULT/out" 2> "$RESULT/err"
echo $? > "$RESULT/rc")",
                      why))
        GTEST_SKIP() << "no tmpfs in a mount namespace here: " << why;
    const Outcome full{std::stoi(readFile(result + "/rc")), readFile(result + "/out"), readFile(result + "/err")};
    expectUnchanged(full, "No space left on device", treeOf(result + "/state"));
}

// A restore on a flash with little room left: whatever the room, it restores or says the
// directory was not changed (and it was not), and never leaves a restore half done for the next
// command to trip over. The flash is a tmpfs in a mount namespace of its own, filled page by
// page to leave each number of free pages around what a restore needs.
TEST_F(CutOff, AFullFlashNeverLeavesARestoreHalfDone) {
    writeFile(dir + "/state.json", std::string(3000, 's'), 0600);
    const Tree before = treeOf(dir);
    const std::string flash = tmp / "flash", result = tmp / "result";
    std::filesystem::create_directories(flash);
    const std::string body = R"("$@" restore --dir "$FLASH/state" "$ARCHIVE" --replace > "$RESULT/out" 2> "$RESULT/err"
echo $? > "$RESULT/rc"
"$@" address --dir "$FLASH/state" > "$RESULT/address" 2>&1
echo $? > "$RESULT/address.rc")";
    int restored = 0, unchanged = 0;
    for (int free = 0; free <= 24; ++free) {
        SCOPED_TRACE(std::to_string(free) + " pages free");
        std::filesystem::remove_all(result);
        std::filesystem::create_directories(result);
        std::string why;
        if (!onSmallFlash({{"FLASH", flash}, {"STATE", dir}, {"RESULT", result}, {"ARCHIVE", archive},
                           {"FREE", std::to_string(free)}},
                          body, why))
            GTEST_SKIP() << "no tmpfs in a mount namespace here: " << why;
        const std::string rc = readFile(result + "/rc"), err = readFile(result + "/err");
        const std::string state = result + "/state";
        EXPECT_FALSE(fileExists(state + "/.restore")) << err;
        EXPECT_EQ(err.find("completes the restore"), std::string::npos) << err;
        EXPECT_EQ(readFile(result + "/address.rc"), "0\n") << readFile(result + "/address");
        if (rc == "0\n") {
            ++restored;
            EXPECT_EQ(readFile(state + "/key.json"), identityB().keyJSON);
            EXPECT_EQ(readFile(state + "/key.pass"), identityB().keyPass);
            EXPECT_EQ(readFile(result + "/address"), identityB().address + "\n");
        } else {
            ++unchanged;
            EXPECT_EQ(rc, "1\n");
            EXPECT_TRUE(err.ends_with("; the state directory was not changed\n")) << err;
            Tree after = treeOf(state);
            after.erase("seq.lock");  // the counter's lock, taken to read it
            EXPECT_EQ(after, before);
            EXPECT_EQ(readFile(result + "/address"), identityA().address + "\n");
        }
    }
    EXPECT_GT(restored, 0) << "enough room to restore at the top of the range";
    EXPECT_GT(unchanged, 0) << "too little room at the bottom";
}

// Neither a restore nor a backup writes anything outside the state directory and the archive
// (the public status copies a change of identity removes aside); a refused archive not even there.
TEST_F(CutOff, NothingIsWrittenOutsideTheStateDirectory) {
    if (const char* w = std::getenv("TARN_LEDGER_WRAPPER"); w && *w) GTEST_SKIP() << "system calls of an emulator";
    if (!fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    const std::string hostile = tmp / "hostile.tar.gz";
    writeFile(hostile, archiveOf(backupOf(identityB(), "9223372036854775808\n")));
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> allowed;  // path prefixes a change may touch
    };
    for (const Case& c : {Case{"restore", {"restore", "--dir", dir, archive, "--replace"}, {dir, www + "/status."}},
                          Case{"refused restore", {"restore", "--dir", dir, hostile}, {}},
                          Case{"backup", {"backup", "--dir", dir, tmp / "taken.tar.gz"}, {tmp / "taken.tar.gz", dir + "/key.lock"}}}) {
        SCOPED_TRACE(c.what);
        reset();
        std::vector<std::string> argv{"strace", "-f", "-qq", "-e",
                                      "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,"
                                      "symlink,symlinkat,unlink,unlinkat,rmdir,truncate,chmod,fchmodat",
                                      "-o", tmp / "trace"};
        for (const std::string& w : tarnCommand()) argv.push_back(w);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options o;
        o.env["TMPDIR"] = tmp / "tmpdir";
        o.noLeakCheck = true;
        const Outcome r = run(argv, o);
        ASSERT_NE(r.status, 127) << r.err;
        const std::string trace = readFile(tmp / "trace");
        std::istringstream lines(trace);
        std::string line;
        int changes = 0;
        const std::regex quoted("\"([^\"]*)\"");
        while (std::getline(lines, line)) {
            if (line.find('(') == std::string::npos) continue;
            const bool opensForReading = (line.find("open") != std::string::npos) && line.find("O_CREAT") == std::string::npos &&
                                         line.find("O_WRONLY") == std::string::npos && line.find("O_RDWR") == std::string::npos;
            if (opensForReading || line.find("= -1") != std::string::npos) continue;
            ++changes;
            for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
                const std::string path = (*it)[1];
                bool ok = false;
                for (const std::string& prefix : c.allowed) ok = ok || path.starts_with(prefix);
                EXPECT_TRUE(ok) << line;
            }
        }
        if (c.allowed.empty()) {
            EXPECT_EQ(changes, 0) << trace;
        }
        EXPECT_FALSE(fileExists(tmp / "tmpdir"));
    }
}

// What reaches the flash reaches it in order: each file is flushed before it is renamed into
// place (a file put into place by a second name of its staged copy was flushed under that name),
// and each rename and the journal's removal are flushed (the directory) before the next step, so
// after a power cut the journal never stands for files that are not there.
TEST_F(CutOff, EveryStepIsFlushedBeforeTheNext) {
    if (const char* w = std::getenv("TARN_LEDGER_WRAPPER"); w && *w) GTEST_SKIP() << "system calls of an emulator";
    if (!fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> argv{"strace", "-f", "-qq", "-e", "trace=openat,rename,renameat,renameat2,link,linkat,fsync,unlink,unlinkat,close",
                                  "-o", tmp / "trace"};
    for (const std::string& w : tarnCommand()) argv.push_back(w);
    argv.insert(argv.end(), {"restore", "--dir", dir, archive, "--replace"});
    Options o;
    o.noLeakCheck = true;
    const Outcome r = run(argv, o);
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, std::string> open;  // descriptor -> path
    std::set<std::string> flushed;            // paths flushed since they were opened
    std::string awaited;                      // a directory whose flush must come before the next step
    int renames = 0;
    bool committed = false, journalGone = false;
    const std::regex openat(R"re(openat\(AT_FDCWD, "([^"]*)", .*\) = ([0-9]+))re");
    const std::regex rename(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\) = 0)re");
    const std::regex fsync(R"re(fsync\(([0-9]+)\) += 0)re");
    const std::regex unlink(R"re(unlink(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\) = 0)re");
    const std::regex link(R"re(link(?:at)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\) = 0)re");
    std::istringstream lines(readFile(tmp / "trace"));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, openat)) {
            open[m[2]] = m[1];
            flushed.erase(m[1]);
        } else if (std::regex_search(line, m, fsync)) {
            flushed.insert(open[m[1]]);
            if (open[m[1]] == awaited) awaited.clear();
        } else if (std::regex_search(line, m, rename)) {
            const std::string from = m[1], to = m[2];
            if (!to.starts_with(dir)) continue;
            if (flushed.count(from)) flushed.insert(to);  // the same file under its new name
            ++renames;
            EXPECT_TRUE(awaited.empty()) << "renamed " << from << " before " << awaited << " was flushed";
            EXPECT_TRUE(flushed.count(from)) << from << " renamed before it was flushed";
            if (committed && to.starts_with(dir + "/.restore/")) ADD_FAILURE() << "staged after the commit: " << to;
            if (to == dir + "/.restore/journal") committed = true;
            awaited = std::filesystem::path(to).parent_path().string();
        } else if (std::regex_search(line, m, link)) {
            if (flushed.count(m[1])) flushed.insert(m[2]);
        } else if (std::regex_search(line, m, unlink)) {
            const std::string path = m[1];
            if (path == dir + "/.restore/journal") {
                EXPECT_TRUE(awaited.empty());
                journalGone = true;
                awaited = dir + "/.restore";
            } else if (journalGone && path.starts_with(dir + "/.restore/")) {
                EXPECT_TRUE(awaited.empty()) << "staging removed before the journal's removal was flushed";
            }
        }
    }
    EXPECT_TRUE(committed);
    EXPECT_TRUE(journalGone);
    EXPECT_GT(renames, 10);
}

}  // namespace
}  // namespace tarn::test
