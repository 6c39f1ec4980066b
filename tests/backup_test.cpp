// backup and restore as the admin meets them, through the real tarn-ledger binary: the archive
// and what other tar programs see in it, the command lines, what a restore takes and what it
// leaves, the identity that asks before it is replaced, hostile archives, the former shell
// backup's archives, and a move to a fresh state directory that the ledger keeps accepting.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_setup.hpp"
#include "support/backup_fixture.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

using nlohmann::json;

// Usage errors are recognised by this opening alone, so the rest of the usage text can change
// without touching the tests. The version is part of it, and the archive's record is checked for
// the same 1.0.0 further down, so both expectations move together.
const std::string kUsageStart = "tarn_ledger 1.0.0 \u2014 Merlin SoftCenter agent";

// The brackets keep argument boundaries visible in a failure trace: {"restore", "--dir"} becomes
// [restore][--dir], and an empty argument would show as [].
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// Call this on a directory that exists, since directory_iterator throws otherwise. The order of
// the result is whatever the file system gives, which is why callers check the size before they
// use element 0.
std::vector<std::string> replacedDirs(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("replaced-")) out.push_back(e.path().string());
    return out;
}

TEST(BackupCommand, WritesTheIdentityAsOtherTarProgramsRead) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "backup.tar.gz";
    const std::string config = configOf("kitchen \\u003cx\\u003e", "http://127.0.0.1:9");
    makeState(dir, identityA(), "41\n", config);
    // Read before the process starts, so TAKEN_MS cannot be smaller. The value is cut down to
    // whole milliseconds below, so a backup within the same millisecond still passes.
    const auto before = std::chrono::system_clock::now();
    const Outcome r = tarn({"backup", "--dir", dir, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // regex_match has to cover the whole output, so an extra or missing line fails here. The
    // captured time is used again for the record inside the archive.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("ADDRESS=" + identityA().address + "\nSEQ=41\nTAKEN_MS=([0-9]+)\n")))
        << r.out;
    const long long taken = std::stoll(m[1]);
    const long long from = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(taken, from);
    // A minute of slack covers a slow machine and still catches a time given in the wrong unit.
    EXPECT_LT(taken, from + 60000);
    // The archive holds both the key and the passphrase that unlocks it, so group and others get
    // no access.
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_FALSE(fileExists(file + ".tmp"));

    // GNU tar lists the files in the writer's order with their modes and owner 0/0.
    const Outcome listed = run({"tar", "--numeric-owner", "-tvzf", file});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> lines;
    // Owner 0/0 is part of the pattern: an entry with another owner does not match, drops out of
    // the list and fails the comparison. Group 1 is the mode and group 3 the name; the size is
    // matched but not kept, and the date is skipped.
    std::regex line("([-a-z]{10}) 0/0 +([0-9]+) .* ([a-z.-]+)");
    // The default-constructed iterator is the end marker. The iterator refers to listed.out and to
    // the regex, so both have to outlive the loop.
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), line), end; it != end; ++it)
        lines.push_back((*it)[1].str() + " " + (*it)[3].str());
    EXPECT_EQ(lines, (std::vector<std::string>{"-rw------- key.json", "-rw------- key.pass", "-rw-r--r-- address.txt",
                                               "-rw------- seq", "-rw-r--r-- tarnledger-backup.txt",
                                               "-rw------- config.json"}))
        << listed.out;

    // BusyBox tar, as on the router, unpacks exactly these bytes.
    const std::string out = tmp / "unpacked";
    // tar -C changes into a directory and does not make it, so it has to exist first.
    std::filesystem::create_directory(out);
    const Outcome unpacked = run({"busybox", "tar", "-xzf", file, "-C", out});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(readFile(out + "/key.json"), identityA().keyJSON);
    EXPECT_EQ(readFile(out + "/key.pass"), identityA().keyPass);
    EXPECT_EQ(readFile(out + "/address.txt"), identityA().address + "\n");
    EXPECT_EQ(readFile(out + "/seq"), "41\n");
    EXPECT_EQ(readFile(out + "/config.json"), config);
    // The time in the record must be the very number printed on stdout, which means one reading of
    // the clock has to serve both.
    EXPECT_EQ(readFile(out + "/tarnledger-backup.txt"),
              "FORMAT=1\nTAKEN_MS=" + m[1].str() + "\nADDRESS=" + identityA().address + "\nSEQ=41\nVERSION=1.0.0\n");

    // Without config.json and without a counter: the archive says 0 and holds no config.json.
    std::filesystem::remove(dir + "/config.json");
    std::filesystem::remove(dir + "/seq");
    // The first archive is still at this path, so this run also shows that a backup replaces an
    // older archive.
    const Outcome bare = tarn({"backup", "--dir", dir, file});
    ASSERT_EQ(bare.status, 0) << bare.err;
    // The newlines on both sides pin the whole line, so SEQ=01 or SEQ=05 would not pass for it.
    EXPECT_NE(bare.out.find("\nSEQ=0\n"), std::string::npos) << bare.out;
    const Outcome names = run({"tar", "-tzf", file});
    // seq is listed although the state directory has no such file now: a missing counter is
    // written as an entry, while a missing config.json is left out.
    EXPECT_EQ(names.out, "key.json\nkey.pass\naddress.txt\nseq\ntarnledger-backup.txt\n");
}

TEST(BackupCommand, NoArchiveWithoutAKeyThatUnlocks) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "backup.tar.gz";
    // One broken state directory per case. The setUp functions capture dir by reference and run
    // after the directory has been wiped, so each builds its state from nothing.
    struct Case {
        std::string what;
        std::function<void()> setUp;
        std::string err;  // empty: any one line
    };
    // The last case has a key that unlocks, so config.json alone stops the backup: it is valid
    // JSON, but beacon holds a string. Its expected error is empty, which selects the looser check
    // below.
    for (const Case& c : std::initializer_list<Case>{
             {"no directory", [] {}, "keystore not found\n"},
             {"no key", [&] { std::filesystem::create_directory(dir); }, "keystore not found\n"},
             {"wrong passphrase", [&] { makeState(dir, identityA()); writeFile(dir + "/key.pass", "wrong\n"); },
              "keystore unlock failed\n"},
             {"a key.pass of another key", [&] { makeState(dir, identityA()); writeFile(dir + "/key.pass", identityB().keyPass); },
              "keystore unlock failed\n"},
             {"config.json that does not read", [&] { makeState(dir, identityA(), "1\n", "{\"beacon\":\"yes\"}"); }, ""},
         }) {
        SCOPED_TRACE(c.what);
        // Needed for the cases that expect no directory or create it themselves. The archive path
        // is shared by the cases, so a file left by one would also fail the following ones.
        std::filesystem::remove_all(dir);
        c.setUp();
        const Outcome r = tarn({"backup", "--dir", dir, file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            // Only the start is compared, because the words after it describe the parse error and
            // are not fixed here.
            EXPECT_TRUE(r.err.starts_with("config.json: json: ")) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // A failed backup leaves neither the archive nor a partial one under the .tmp name.
        EXPECT_FALSE(fileExists(file));
        EXPECT_FALSE(fileExists(file + ".tmp"));
    }

    // Never over a file of the state directory, however the path is spelled.
    makeState(dir, identityA());
    const Tree before = treeOf(dir);
    // The second and third targets reach the files by a detour: dir ends in "state", so
    // dir/../state/seq is dir/seq again. Comparing the path text with dir would miss them. The
    // error repeats the path as the admin typed it.
    for (const std::string& target : {dir + "/key.json", dir + "/../state/seq", dir + "/./key.pass"}) {
        const Outcome r = tarn({"backup", "--dir", dir, target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, target + " is a file of the state directory\n");
    }
    EXPECT_EQ(treeOf(dir), before);
}

TEST(BackupCommand, CommandLinesThatAreNotOne) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    // With a valid identity in place, a refused command line cannot be mistaken for a missing key.
    makeState(dir, identityA());
    // The order of arguments counts: --dir comes before the archive and --replace after it, once
    // and spelled in full. No archive named "a" exists, so a restore that got past the parsing
    // would end with status 1 and not with 2.
    for (const std::vector<std::string>& args : std::initializer_list<std::vector<std::string>>{
             {"backup"},
             {"backup", "--dir", dir},
             {"backup", "--dir", dir, tmp / "a", tmp / "b"},
             {"backup", "--dir", dir, tmp / "a", "--replace"},
             {"backup", "--replace", tmp / "a"},
             {"restore"},
             {"restore", "--dir", dir},
             {"restore", "--dir", dir, "--"},
             {"restore", "--replace", "--dir", dir, tmp / "a"},
             {"restore", "--dir", dir, tmp / "a", "--force"},
             {"restore", "--dir", dir, tmp / "a", "replace"},
             {"restore", "--dir", dir, tmp / "a", "--replace", "--replace"},
             {"restore", "--dir", dir, tmp / "a", "-replace"},
             {"restore", "--dir", dir, tmp / "a", "--replace=1"},
         }) {
        SCOPED_TRACE(joined(args));
        const Outcome r = tarn(args);
        // Status 2 means the command line was not understood; status 1 is kept for commands that
        // were understood and then failed or were refused.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(kUsageStart)) << r.err;
    }
    // Several of the backup lines name this file, so it would exist if one of them had run in
    // spite of the bad arguments.
    EXPECT_FALSE(fileExists(tmp / "a"));
}

TEST(RestoreCommand, BringsAnIdentityIntoAFreshDirectory) {
    ScratchDir tmp;
    // Neither "new" nor "tarn_ledger" inside it exists, so the restore has to make two levels of
    // directories.
    const std::string old = tmp / "old", fresh = tmp / "new/tarn_ledger", file = tmp / "b.tar.gz";
    makeState(old, identityA(), "41\n", configOf("kitchen \\u003cx\\u003e", "http://127.0.0.1:9"));
    const Outcome b = tarn({"backup", "--dir", old, file});
    ASSERT_EQ(b.status, 0) << b.err;
    // TAKEN_MS is the last line of the backup's output, so this tail is "TAKEN_MS=<number>\n" with
    // its newline and fits between the ADDRESS and SEQ lines expected from the restore.
    const std::string taken = b.out.substr(b.out.find("TAKEN_MS="));

    // Whether it would restore, asked first: nothing is made, not even the directory.
    const Outcome check = tarn({"restore", "--dir", fresh, "--check", "1", file});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "RESULT=ready\nADDRESS=" + identityA().address + "\n" + taken + "SEQ=41\nLABEL=kitchen <x>\n");
    // The parent is checked, because a check that created only the upper level would go unnoticed
    // if the test looked at fresh alone.
    EXPECT_FALSE(fileExists(tmp / "new"));
    writeFile(tmp / "junk.tar.gz", "not an archive");
    const Outcome junk = tarn({"restore", "--dir", fresh, "--check", "1", tmp / "junk.tar.gz"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_TRUE(junk.out.starts_with("RESULT=refused\nREASON=notbackup\n")) << junk.out;
    EXPECT_FALSE(fileExists(tmp / "new"));

    Options strict;
    // A zero umask takes no permission bits away, so the modes checked below are those the restore
    // asks for itself. Under a common umask of 022, a file carelessly created with 0666 would
    // still come out as 0644 and hide the mistake.
    strict.umask = 0;
    const Outcome r = tarn({"restore", "--dir", fresh, file}, strict);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "RESULT=restored\nADDRESS=" + identityA().address + "\n" + taken + "SEQ=41\nLABEL=kitchen <x>\n");
    EXPECT_EQ(fileMode(fresh), 0700u);
    // The contents are compared with the old directory as well as the modes. There is no counter
    // in the fresh directory, so seq arrives as the archived 41, and config.json keeps its
    // escapes.
    for (const auto& [name, mode] : std::initializer_list<std::pair<const char*, mode_t>>{
             {"key.json", 0600}, {"key.pass", 0600}, {"address.txt", 0644}, {"seq", 0600}, {"config.json", 0600}}) {
        EXPECT_EQ(fileMode(fresh + "/" + name), mode) << name;
        EXPECT_EQ(readFile(fresh + "/" + name), readFile(old + "/" + name)) << name;
    }
    EXPECT_FALSE(fileExists(fresh + "/.restore"));
    EXPECT_TRUE(replacedDirs(fresh).empty());
    EXPECT_EQ(tarn({"address", "--dir", fresh}).out, identityA().address + "\n");

    // The same archive again: the same identity, nothing to confirm, nothing kept aside.
    const Outcome again = tarn({"restore", "--dir", fresh, file});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("RESULT=restored\n")) << again.out;
    // Restoring over the same identity needs no --replace, and since no key is lost there is
    // nothing to put into a replaced- directory.
    EXPECT_TRUE(replacedDirs(fresh).empty());
}

// The label and the ledger move with the key; the beacon and the public status path are this
// router's; the counter is the larger one as 64-bit numbers.
TEST(RestoreCommand, TakesLabelLedgerAndTheLargerCounterOnly) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "b.tar.gz";
    // The two configurations differ in label, ledger, listen address and public status path, so
    // the merged file shows where each value came from. The path in the archive's version,
    // /etc/passwd, is one that must not be taken over.
    const std::string here = configOf("here", "https://ledger.tarn.network/agent-ledger/api", true,
                                        "192.168.50.1:8765", tmp / "www/status.json");
    makeState(dir, identityA(), "100\n", here);
    writeFile(dir + "/state.json", "{\"registered\":true}\n");
    const std::string there = configOf("there", "http://127.0.0.1:8080", true, "10.0.0.1:8765", "/etc/passwd");
    // seq is the counter in the archive; want is the counter expected in the directory afterwards,
    // without its newline.
    struct Case {
        std::string seq;
        std::string want;
    };
    // The cases build on each other and must stay in order, because each starts with the counter
    // the last one left. 41 loses to 100, though as text "41" sorts after "100". 12345678901234567
    // is above 2^53, so a detour through a double would turn it into 12345678901234568.
    // 9223372036854775807 is the largest signed 64-bit value, and the final 0 must not lower it.
    for (const Case& c : {Case{"41\n", "100"}, Case{"12345678901234567\n", "12345678901234567"},
                          Case{"9223372036854775807\n", "9223372036854775807"}, Case{"0\n", "9223372036854775807"}}) {
        SCOPED_TRACE(c.seq);
        writeFile(file, archiveOf(backupOf(identityA(), c.seq, there)));
        const Outcome r = tarn({"restore", "--dir", dir, file});
        ASSERT_EQ(r.status, 0) << r.err;
        // The output gives the counter that was written, not the one in the archive: the first
        // case prints 100 for an archive that says 41.
        EXPECT_EQ(r.out, "RESULT=restored\nADDRESS=" + identityA().address + "\nTAKEN_MS=1700000000000\nSEQ=" + c.want +
                             "\nLABEL=there\n");
        EXPECT_EQ(readFile(dir + "/seq"), c.want + "\n");
    }
    // A mix of both sides: label and ledger from the archive, listen address and status path as
    // they were in this directory.
    EXPECT_EQ(readFile(dir + "/config.json"), configOf("there", "http://127.0.0.1:8080", true, "192.168.50.1:8765",
                                                         tmp / "www/status.json"));
    EXPECT_EQ(readFile(dir + "/state.json"), "{\"registered\":true}\n") << "the same identity keeps its state";

    // An archive without config.json: the label and ledger are the defaults, as they were there.
    writeFile(file, archiveOf(backupOf(identityA(), "1\n")));
    const Outcome r = tarn({"restore", "--dir", dir, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nLABEL=AX86U 常开节点\n")) << r.out;
    // The loop left the label "there" and the ledger on port 8080. Both have to fall back to the
    // defaults here; keeping them would join the archive's identity with settings it did not have.
    // The listen address and status path stay once more.
    EXPECT_EQ(readFile(dir + "/config.json"), configOf("AX86U 常开节点", "https://ledger.tarn.network/agent-ledger/api",
                                                         true, "192.168.50.1:8765", tmp / "www/status.json"));
}

TEST(RestoreCommand, AnotherIdentityIsReplacedOnlyWhenConfirmedAndKeptAside) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "b.tar.gz", www = tmp / "www";
    // The last argument is where the public status copy goes. It lies outside the state directory,
    // so replacing an identity has to clean up in a second place.
    makeState(dir, identityA(), "500\n", configOf("a", "http://127.0.0.1:9", false, "", www + "/tl_status.json"));
    std::filesystem::create_directory(www);
    // The two companions of the public copy take their names from it: tl_status.json gives
    // tl_status.attempt.json and tl_status.history.json. The mode 0644 is checked again in the
    // kept copy.
    for (const std::string& f : {dir + "/state.json", dir + "/status.json", dir + "/status.env", dir + "/attempt.json",
                                 www + "/tl_status.json", www + "/tl_status.attempt.json", www + "/tl_status.history.json"})
        writeFile(f, "of A\n", 0644);
    // A neighbour in the same directory that matches none of those names and has to survive the
    // clean-up.
    writeFile(www + "/other.json", "not ours\n");
    writeFile(file, archiveOf(backupOf(identityB(), "3\n", configOf("b", "http://127.0.0.1:10"))));
    // The snapshot spans the whole scratch directory, so a change to the public files or to the
    // archive itself is noticed too.
    const Tree before = treeOf(tmp.path());

    const Outcome ask = tarn({"restore", "--dir", dir, file});
    EXPECT_EQ(ask.status, 1);
    // While it asks, the restore prints the archive's own counter, 3. The ready and restored
    // answers below print 500, the larger one, which is what the directory ends up with.
    EXPECT_EQ(ask.out, "RESULT=confirm\nREASON=another-identity\nADDRESS=" + identityB().address +
                           "\nTAKEN_MS=1700000000000\nSEQ=3\nPRESENT=" + identityA().address + "\n");
    EXPECT_EQ(ask.err, "the state directory holds the identity " + identityA().address +
                           "; restore with --replace to replace it\n");
    EXPECT_EQ(treeOf(tmp.path()), before);

    // Asked first whether it would restore: the same answer without --replace, "ready" with it;
    // nothing written either way.
    const Outcome checkAsk = tarn({"restore", "--dir", dir, "--check", "1", file});
    EXPECT_EQ(checkAsk.status, 1);
    // The check has to give the same words and the same exit status as the real restore, so a
    // caller can show its answer as it is.
    EXPECT_EQ(checkAsk.out, ask.out);
    EXPECT_EQ(checkAsk.err, ask.err);
    const Outcome ready = tarn({"restore", "--dir", dir, "--check", "1", file, "--replace"});
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_EQ(ready.out, "RESULT=ready\nADDRESS=" + identityB().address + "\nTAKEN_MS=1700000000000\nSEQ=500\nPRESENT=" +
                             identityA().address + "\nLABEL=b\n");
    EXPECT_EQ(ready.err, "");
    EXPECT_EQ(treeOf(tmp.path()), before);

    // The counts that follow rest on the snapshot above: nothing has been set aside so far, so
    // exactly one replaced- directory may exist after this run.
    const Outcome r = tarn({"restore", "--dir", dir, file, "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto kept = replacedDirs(dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(".*/replaced-[0-9]{8}-[0-9]{6}-[0-9]+"))) << kept[0];
    // REPLACED gives the full path of the copy, character for character as the directory listing
    // builds it, so the admin can use it directly.
    EXPECT_EQ(r.out, "RESULT=restored\nADDRESS=" + identityB().address + "\nTAKEN_MS=1700000000000\nSEQ=500\nPRESENT=" +
                         identityA().address + "\nREPLACED=" + kept[0] + "\nLABEL=b\n");
    EXPECT_EQ(tarn({"address", "--dir", dir}).out, identityB().address + "\n");
    // The counter stays at 500 although it was counted under the other identity: the larger number
    // wins whoever used it.
    EXPECT_EQ(readFile(dir + "/seq"), "500\n");
    // The old identity's status files are gone with it, here and beside the public copy.
    for (const std::string& f : {dir + "/state.json", dir + "/status.json", dir + "/status.env", dir + "/attempt.json",
                                 www + "/tl_status.json", www + "/tl_status.attempt.json", www + "/tl_status.history.json"})
        EXPECT_FALSE(fileExists(f)) << f;
    EXPECT_EQ(readFile(www + "/other.json"), "not ours\n");
    // The copy: the identity that was there, with its modes, in a private directory.
    EXPECT_EQ(fileMode(kept[0]), 0700u);
    EXPECT_EQ(readFile(kept[0] + "/key.json"), identityA().keyJSON);
    EXPECT_EQ(readFile(kept[0] + "/key.pass"), identityA().keyPass);
    EXPECT_EQ(readFile(kept[0] + "/seq"), "500\n");
    // state.json belongs to the identity and moves into the copy, while status.json, checked last,
    // is dropped and not kept.
    EXPECT_EQ(readFile(kept[0] + "/state.json"), "of A\n");
    EXPECT_EQ(fileMode(kept[0] + "/key.pass"), 0600u);
    EXPECT_EQ(fileMode(kept[0] + "/address.txt"), 0644u);
    // The file was made with 0644 and keeps it; its protection comes from the 0700 directory
    // around it.
    EXPECT_EQ(fileMode(kept[0] + "/state.json"), 0644u);
    EXPECT_FALSE(fileExists(kept[0] + "/status.json"));
}

// The identity in the directory is the one its key unlocks to: a stale address.txt decides
// nothing, and a key that does not unlock is an identity too.
TEST(RestoreCommand, ThePresentIdentityIsItsKeyNotAddressTxt) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "b.tar.gz";
    writeFile(file, archiveOf(backupOf(identityB())));

    makeState(dir, identityA());
    // The archive holds B as well. A restore that believed this file would see the same identity
    // on both sides and overwrite A's key without asking.
    writeFile(dir + "/address.txt", identityB().address + "\n", 0644);  // stale: says B
    Tree before = treeOf(dir);
    Outcome r = tarn({"restore", "--dir", dir, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("RESULT=confirm\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPRESENT=" + identityA().address + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(treeOf(dir), before);

    std::filesystem::remove_all(dir);
    makeState(dir, identityA());
    // The passphrase no longer fits, so the address of the key cannot be worked out. address.txt
    // still names A, but the answer has to be "unknown" and not that name.
    writeFile(dir + "/key.pass", "lost\n");
    before = treeOf(dir);
    r = tarn({"restore", "--dir", dir, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nPRESENT=unknown\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "the state directory holds an identity whose key does not unlock; restore with --replace to replace it\n");
    EXPECT_EQ(treeOf(dir), before);
    r = tarn({"restore", "--dir", dir, file, "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nPRESENT=unknown\nREPLACED="), std::string::npos) << r.out;
    const auto kept = replacedDirs(dir);
    ASSERT_EQ(kept.size(), 1u);
    // The copy takes key.pass as it was, wrong content included, next to the untouched key.json.
    // If the right passphrase turns up, the old identity can still be unlocked.
    EXPECT_EQ(readFile(kept[0] + "/key.pass"), "lost\n");
    EXPECT_EQ(readFile(kept[0] + "/key.json"), identityA().keyJSON);
}

// Two restores into a directory without a key: the second meets the first one's key, sequential
// or at the same moment, and replaces it only when confirmed, keeping it aside.
TEST(RestoreCommand, TwoRestoresIntoAnEmptyDirectory) {
    ScratchDir tmp;
    const std::string a = tmp / "a.tar.gz", b = tmp / "b.tar.gz";
    writeFile(a, archiveOf(backupOf(identityA())));
    writeFile(b, archiveOf(backupOf(identityB())));

    const std::string dir = tmp / "one";
    EXPECT_EQ(tarn({"restore", "--dir", dir, a}).status, 0);
    const Outcome second = tarn({"restore", "--dir", dir, b});
    EXPECT_EQ(second.status, 1);
    // No --replace was given, so the first identity must still be there and be named in the
    // question.
    EXPECT_NE(second.out.find("\nPRESENT=" + identityA().address + "\n"), std::string::npos) << second.out;
    const Outcome replacing = tarn({"restore", "--dir", dir, b, "--replace"});
    ASSERT_EQ(replacing.status, 0) << replacing.err;
    ASSERT_EQ(replacedDirs(dir).size(), 1u);
    EXPECT_EQ(readFile(replacedDirs(dir)[0] + "/key.json"), identityA().keyJSON);

    // Which process gets there first is left to the scheduler, so the race is run several times.
    // Each round has its own directory, because a key left from the round before would make both
    // restores ask.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string d = tmp / ("race" + std::to_string(round));
        // Both children are started before either is waited for, so that they can overlap.
        Child first = startTarn({"restore", "--dir", d, a});
        Child other = startTarn({"restore", "--dir", d, b});
        ASSERT_TRUE(first.wait(std::chrono::seconds(30)));
        ASSERT_TRUE(other.wait(std::chrono::seconds(30)));
        // Either child may win, so the two outputs are joined and searched as one.
        const std::string outs = first.out() + other.out();
        ASSERT_NE(outs.find("RESULT=restored\n"), std::string::npos) << outs;
        // Each child gives one result, so finding both words means one restored and the other
        // asked. Had both taken the directory for empty, there would be two "restored" and the
        // first key would be lost without a copy.
        ASSERT_NE(outs.find("RESULT=confirm\n"), std::string::npos) << outs;
        // The address now in the directory tells who won, and the one that asked must name that
        // address as PRESENT.
        const std::string winner = firstLine(tarn({"address", "--dir", d}).out);
        EXPECT_NE(outs.find("\nPRESENT=" + winner + "\n"), std::string::npos) << outs;
        EXPECT_TRUE(replacedDirs(d).empty());
    }
}

// Each archive is refused with its reason before anything is written: the state directory stays
// as it was byte for byte, and nothing appears beside it.
TEST(RestoreCommand, HostileOrBrokenArchivesChangeNothing) {
    ScratchDir tmp;
    // The archive is put in "upload", outside the tree that is compared, because every case
    // rewrites it. The tree starts one level above the state directory, so a file that escapes
    // through ../ shows up.
    const std::string dir = tmp / "router/state", outside = tmp / "router", file = tmp / "upload/b.tar.gz";
    makeState(dir, identityA(), "41\n", configOf("here", "http://127.0.0.1:9"));
    writeFile(dir + "/state.json", "{\"registered\":true}\n");
    // Placed before the snapshot, so the lock file's presence afterwards does not count as a
    // change.
    writeFile(dir + "/key.lock", "");
    std::filesystem::create_directories(tmp / "upload");
    const Tree before = treeOf(outside);

    // The archives carry B while the directory holds A, so an archive accepted by mistake would
    // visibly change the key.
    const Identity& id = identityB();
    const auto good = backupOf(id, "41\n", configOf("there", "http://127.0.0.1:9"));
    // Builds an entry of a given tar type, with an edit for one header field. The types are those
    // of the tar format: 1 hard link, 2 symbolic link, 3 character device, 5 directory, 6 fifo, L
    // a GNU long name, x a pax header. The offsets used in the table are header fields as well:
    // 100 the mode, 157 the link target, 329 the device major number, 345 the name prefix.
    const auto entryWith = [](const std::string& name, const std::string& data, char type,
                              const std::function<void(std::string&)>& edit = {}) {
        return tarEntry(name, data, type, edit);
    };
    // Adds to a complete archive. A tar ends in two zero blocks of 512 bytes, 1024 in all; they
    // are cut off, the extra entry goes in and the end is put back. Without the cut, the entry
    // would lie behind the end mark and be trailing data instead.
    const auto plus = [&](const std::string& extra) {
        std::string t = tarOf(good);
        return gzipOf(t.substr(0, t.size() - 1024) + extra + kTarEnd);
    };
    // Swaps one file for a crafted entry. The good one is taken out first, otherwise the archive
    // would be refused for holding the name twice and the crafted entry would prove nothing.
    const auto with = [&](const std::string& name, const std::string& entry) {
        std::string t = tarOf(without(good, name));
        return gzipOf(t.substr(0, t.size() - 1024) + entry + kTarEnd);
    };
    const std::string gz = archiveOf(good);
    std::string badSum = tarOf(good);
    // Changes the first byte of the first header's name but not the checksum stored in that
    // header, so the two disagree.
    badSum[0] = 'K';
    // A fixed seed makes the same noise in every run. Random bytes hardly shrink, so 80000 of them
    // stay above the packed limit of 65536.
    std::mt19937 rng(18);
    std::string noise(80000, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    const std::string wrongRecord = "FORMAT=1\nTAKEN_MS=1\nADDRESS=" + identityA().address + "\n";

    // archive is the complete file as uploaded; reason is the word expected after REASON=.
    struct Case {
        std::string what;
        std::string archive;
        std::string reason;
    };
    // Each size case breaks one limit. 300000 zero bytes pack far below 64 KiB but unpack beyond
    // 262144; 16385 and 1025 are one byte over 16 KiB and 1 KiB. 9223372036854775808 is 2^63, one
    // more than a signed 64-bit number holds. The cut after 1200 bytes falls inside the third
    // 512-byte block.
    for (const Case& c : std::initializer_list<Case>{
             {"absolute name", plus(tarEntry(outside + "/owned", "x")), "unsafe"},
             {"dot-dot name", plus(tarEntry("../owned", "x")), "unsafe"},
             {"name with a slash", with("seq", tarEntry("./seq", "41\n")), "unsafe"},
             {"symbolic link", with("key.json", entryWith("key.json", "", '2', tarField(157, "/etc/passwd"))), "unsafe"},
             {"link then a file through it", plus(entryWith("cfg", "", '2', tarField(157, outside)) + tarEntry("cfg/owned", "x")),
              "unsafe"},
             {"hard link", with("key.pass", entryWith("key.pass", "", '1', tarField(157, "/etc/shadow"))), "unsafe"},
             {"directory", plus(entryWith("keys", "", '5')), "unsafe"},
             {"character device", with("seq", entryWith("seq", "", '3', tarField(329, "0000001"))), "unsafe"},
             {"fifo", with("seq", entryWith("seq", "", '6')), "unsafe"},
             {"a file twice", plus(tarEntry("key.json", identityA().keyJSON)), "unsafe"},
             {"unknown file", plus(tarEntry("install.sh", "#!/bin/sh\n")), "unsafe"},
             {"GNU long name", plus(entryWith("././@LongLink", "../../owned", 'L')), "unsafe"},
             {"pax header", plus(entryWith("PaxHeader/seq", "18 path=../owned\n", 'x')), "unsafe"},
             {"name prefix", with("seq", entryWith("seq", "41\n", '0', tarField(345, "../.."))), "unsafe"},
             {"mode that is not a number", with("seq", entryWith("seq", "41\n", '0', tarField(100, "rw-----"))), "unsafe"},
             {"packed beyond 64 KiB", gzipOf(noise), "toolarge"},
             {"unpacked beyond 256 KiB", gzipOf(std::string(300000, '\0')), "toolarge"},
             {"key.json beyond 16 KiB", archiveOf(replaced(good, "key.json", std::string(16385, ' '))), "toolarge"},
             {"seq beyond 1 KiB", archiveOf(replaced(good, "seq", std::string(1025, '1'))), "toolarge"},
             {"not gzip", "PK\x03\x04 not a tar.gz", "notbackup"},
             {"empty", "", "notbackup"},
             {"gzip of garbage", gzipOf(noise.substr(0, 3000)), "notbackup"},
             {"cut short", gz.substr(0, gz.size() / 2), "notbackup"},
             {"tar cut short", gzipOf(tarOf(good).substr(0, 1200)), "notbackup"},
             {"bad header checksum", gzipOf(badSum), "notbackup"},
             {"bytes after the gzip stream", gz + "trailing", "notbackup"},
             {"bytes after the tar archive", gzipOf(tarOf(good) + "trailing"), "notbackup"},
             {"key.pass missing", archiveOf(without(good, "key.pass")), "incomplete"},
             {"record missing", archiveOf(without(good, "tarnledger-backup.txt")), "incomplete"},
             {"seq missing", archiveOf(without(good, "seq")), "incomplete"},
             {"address that is not one", archiveOf(replaced(good, "address.txt", "0x<script>\n")), "badfile"},
             {"record of another address", archiveOf(replaced(good, "tarnledger-backup.txt", wrongRecord)), "badfile"},
             {"record of another format", archiveOf(replaced(good, "tarnledger-backup.txt", "FORMAT=2\nTAKEN_MS=1\nADDRESS=" + id.address + "\n")),
              "badfile"},
             {"record with a time that is not one", archiveOf(replaced(good, "tarnledger-backup.txt", "FORMAT=1\nTAKEN_MS=soon\nADDRESS=" + id.address + "\n")),
              "badfile"},
             {"record giving ADDRESS twice",
              archiveOf(replaced(good, "tarnledger-backup.txt", recordOf(id.address) + "ADDRESS=" + identityA().address + "\n")),
              "badfile"},
             {"seq that is not a number", archiveOf(replaced(good, "seq", "12; rm -rf /\n")), "badfile"},
             {"seq beyond 64 bits", archiveOf(replaced(good, "seq", "9223372036854775808\n")), "badfile"},
             {"negative seq", archiveOf(replaced(good, "seq", "-1\n")), "badfile"},
             {"config.json that is not JSON", archiveOf(replaced(good, "config.json", "{\"label\":")), "badfile"},
             {"config.json with a byte order mark", archiveOf(replaced(good, "config.json", "\xEF\xBB\xBF{}")), "badfile"},
             {"wrong passphrase", archiveOf(replaced(good, "key.pass", "wrong\n")), "badkey"},
             {"key of another identity", archiveOf(replaced(good, "key.json", identityA().keyJSON)), "badkey"},
             {"key.json that is no keystore", archiveOf(replaced(good, "key.json", "stand-in keystore\n")), "badkey"},
         }) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.archive);
        // With --replace given, the difference in identity cannot be what stops the restore: the
        // refusal has to come from the archive.
        const Outcome r = tarn({"restore", "--dir", dir, file, "--replace"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with("RESULT=refused\nREASON=" + c.reason + "\n")) << r.out << r.err;
        // The error stays a single line, even where the archive brings odd names or content of its
        // own.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(treeOf(outside), before);
        // The archive is the one entry expected here, so no unpacked or temporary file was left
        // beside it.
        EXPECT_EQ(treeOf(tmp / "upload").size(), 1u);
    }
    // A file that cannot be read at all is a failure here, not a verdict on an archive.
    const Outcome missing = tarn({"restore", "--dir", dir, tmp / "nothing"});
    EXPECT_EQ(missing.status, 1);
    // The word is "failed" and not "refused", so a caller can tell trouble on this machine from a
    // bad archive.
    EXPECT_EQ(missing.out, "RESULT=failed\nREASON=local\n");
    // The / binds tighter than the +, so the path is joined first and then placed between the two
    // texts.
    EXPECT_EQ(missing.err, "open " + tmp / "nothing" + ": No such file or directory; the state directory was not changed\n");
    EXPECT_EQ(treeOf(outside), before);
}

// What the badkey and badfile refusals say about the archive: its identity and time, once read.
TEST(RestoreCommand, RefusalsNameWhatWasReadOfTheArchive) {
    ScratchDir tmp;
    const std::string dir = tmp / "state", file = tmp / "b.tar.gz";
    writeFile(file, archiveOf(replaced(backupOf(identityB()), "key.pass", "wrong\n")));
    Outcome r = tarn({"restore", "--dir", dir, file});
    // Address and time are known although the key fails, so they are printed with the refusal.
    // There is no SEQ or LABEL line: those come with a restore that can go ahead.
    EXPECT_EQ(r.out, "RESULT=refused\nREASON=badkey\nADDRESS=" + identityB().address + "\nTAKEN_MS=1700000000000\n");
    EXPECT_EQ(r.err, "backup key: keystore unlock failed\n");
    // Key and passphrase are both A's, so the key does unlock, but to an address other than the
    // one in address.txt. The table above swaps key.json alone, where B's passphrase does not open
    // it and the error is a different one.
    writeFile(file, archiveOf(replaced(replaced(backupOf(identityB()), "key.json", identityA().keyJSON), "key.pass",
                                       identityA().keyPass)));
    r = tarn({"restore", "--dir", dir, file});
    EXPECT_EQ(r.err, "backup key is " + identityA().address + ", address.txt says " + identityB().address + "\n");
    writeFile(file, archiveOf(replaced(backupOf(identityB()), "seq", "9223372036854775808\n")));
    r = tarn({"restore", "--dir", dir, file});
    EXPECT_EQ(r.out, "RESULT=refused\nREASON=badfile\nADDRESS=" + identityB().address + "\nTAKEN_MS=1700000000000\n");
    // None of the three refusals may have made the directory, which did not exist at the start.
    EXPECT_FALSE(fileExists(dir)) << "a refused restore creates nothing";
}

// Archives made by the add-on's former shell backup (`tar -czf` of the files in BusyBox, GNU
// magic, user names, no device numbers) and by GNU tar restore as ours do.
TEST(RestoreCommand, ArchivesOfOtherTarProgramsRestore) {
    ScratchDir tmp;
    const std::string files = tmp / "files";
    const Identity& id = identityB();
    std::filesystem::create_directory(files);
    writeFile(files + "/key.json", id.keyJSON);
    writeFile(files + "/key.pass", id.keyPass);
    writeFile(files + "/address.txt", id.address + "\n", 0644);
    writeFile(files + "/seq", "12345678901234567\n");
    // Only label and api are set, and the label uses JSON escapes, so the restore has to cope with
    // a short config.json and still print moved <old> router.
    writeFile(files + "/config.json", "{\n  \"label\": \"moved \\u003cold\\u003e router\",\n  \"api\": \"x\"\n}\n");
    // The former script's record: its VERSION came from dbus and may be empty.
    writeFile(files + "/tarnledger-backup.txt",
              "FORMAT=1\nTAKEN_MS=1700000000000\nADDRESS=" + id.address + "\nSEQ=12345678901234567\nVERSION=\n", 0644);
    // tar stores files in the order of its arguments, so this list also fixes the order inside the
    // archive.
    const std::vector<std::string> names{"key.json", "key.pass", "address.txt", "seq", "tarnledger-backup.txt",
                                         "config.json"};
    struct Tool {
        std::string what;
        std::vector<std::string> argv;
    };
    for (const Tool& t : {Tool{"busybox", {"busybox", "tar", "-czf"}}, Tool{"gnu tar", {"tar", "--format=gnu", "-czf"}},
                          Tool{"gnu tar, ustar", {"tar", "--format=ustar", "-czf"}}}) {
        SCOPED_TRACE(t.what);
        // After sh -c, the first argument becomes $0 and the others "$@". The shell thus changes
        // into the files' directory and then becomes the tar command. This gives entries with bare
        // names; a name with a slash, such as ./seq, would be refused.
        std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec \"$@\"", files};
        argv.insert(argv.end(), t.argv.begin(), t.argv.end());
        // The path has to follow the tool's own arguments directly, because they end in f, which
        // takes the next word as the archive's name.
        argv.push_back(tmp / "made.tar.gz");
        argv.insert(argv.end(), names.begin(), names.end());
        const Outcome made = run(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string dir = tmp / ("state-" + std::to_string(t.what.size()));
        const Outcome r = tarn({"restore", "--dir", dir, tmp / "made.tar.gz"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "RESULT=restored\nADDRESS=" + id.address +
                             "\nTAKEN_MS=1700000000000\nSEQ=12345678901234567\nLABEL=moved <old> router\n");
        EXPECT_EQ(readFile(dir + "/key.json"), id.keyJSON);
        // The counter is above 2^53, so it also shows that the number is not rounded on its way
        // through.
        EXPECT_EQ(readFile(dir + "/seq"), "12345678901234567\n");
    }
}

// The move as the README tells it: the old agent stops, backs up; the new state directory
// restores it, and its next post is above every number the old one used, so the ledger takes it.
TEST(RestoreCommand, TheMovedIdentityPostsAboveItsOldCounter) {
    ScratchDir tmp;
    DevLedger ledger;
    const Options clean = clientEnv();
    const std::string old = tmp / "old", fresh = tmp / "new", file = tmp / "moved.tar.gz";
    ASSERT_EQ(tarn({"init", "--dir", old}).status, 0);
    ASSERT_EQ(tarn({"config", "--dir", old, "--label", "old router", "--api", ledger.url()}).status, 0);
    // Two posts move the counter on, so that the ledger has already accepted numbers from this
    // identity before it moves.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(tarn({"once", "--dir", old}, clean).status, 0);
    // firstLine drops the newline, so the address can be compared with the JSON value at the end.
    const std::string address = firstLine(tarn({"address", "--dir", old}).out);
    const std::int64_t last = std::stoll(readFile(old + "/seq"));
    // The counter must have moved before the backup is taken; otherwise a start from nothing could
    // not be told from a continued count.
    ASSERT_GE(last, 3);
    // Taken after the last post of the old directory, which is not run again. A post made after
    // the backup would put the ledger ahead of the archived counter.
    ASSERT_EQ(tarn({"backup", "--dir", old, file}).status, 0);

    // The key alone, without its counter, is refused by the ledger...
    const std::string alone = tmp / "alone";
    std::filesystem::create_directory(alone);
    // Everything the agent needs to post is copied except seq, so a difference in outcome comes
    // down to the counter.
    for (const char* f : {"key.json", "key.pass", "address.txt", "config.json"})
        std::filesystem::copy_file(old + "/" + f, alone + "/" + f);
    // The command ends with 0 even when the ledger turns the post down. The refusal shows in
    // status.json as lastOK, so the exit status alone would not reveal it.
    ASSERT_EQ(tarn({"once", "--dir", alone}, clean).status, 0);
    EXPECT_FALSE(json::parse(readFile(alone + "/status.json"))["lastOK"].get<bool>());

    // ...the restored identity is not.
    const Outcome r = tarn({"restore", "--dir", fresh, file});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fresh directory has no counter of its own, so the archived one is taken as it is.
    EXPECT_NE(r.out.find("\nSEQ=" + std::to_string(last) + "\nLABEL=old router\n"), std::string::npos) << r.out;
    ASSERT_EQ(tarn({"once", "--dir", fresh}, clean).status, 0);
    const json status = json::parse(readFile(fresh + "/status.json"));
    EXPECT_TRUE(status["lastOK"].get<bool>()) << status.dump();
    EXPECT_EQ(status["address"], address);
    // Strictly greater: posting the old number again would not count as going on from it.
    EXPECT_GT(status["seq"].get<std::int64_t>(), last);
}

}  // namespace
}  // namespace tarn::test
