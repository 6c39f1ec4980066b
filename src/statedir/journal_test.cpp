/*
 * Runs recovery and the restore itself on real files in a scratch directory and checks what is
 * left on disk. Two tests plant a .restore by hand, as a cut-off run would leave it, and call
 * recoverRestore directly without taking the key lock. The third goes from lockKeys through
 * applyRestore, first with locks that must be refused, then with one that is accepted.
 */
#include "statedir/journal.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "statedir/key_lock.hpp"
#include "support/scratch_dir.hpp"

namespace tarn::statedir {
namespace {

// The six journals can share one directory: parsing fails before the first step of completing, and
// a failed recovery leaves .restore in place, so each pass just overwrites the journal.
TEST(RestoreJournal, ADamagedJournalStopsEverythingAndChangesNothing) {
    test::ScratchDir tmp;
    const std::string dir = tmp.path();
    test::writeFile(dir + "/key.json", "present");
    std::filesystem::create_directory(dir + "/.restore");
    test::writeFile(dir + "/.restore/key.json", "staged");
    // Each text breaks one rule of parseJournal: no closing line, a slash in a file name, an 8 in
    // an octal mode, a relative removal with a slash, a counter of 2^63 (one above the largest
    // std::int64_t), another header.
    for (const std::string& journal :
         {std::string("tarn_ledger restore journal 1\nfile key.json 0600\nseq 3\n"),  // no end
          std::string("tarn_ledger restore journal 1\nfile ../key.json 0600\nseq 3\nend\n"),
          std::string("tarn_ledger restore journal 1\nfile key.json 0800\nend\n"),
          std::string("tarn_ledger restore journal 1\nremove ../../etc/passwd\nend\n"),
          std::string("tarn_ledger restore journal 1\nseq 9223372036854775808\nend\n"),
          std::string("tarn_ledger restore journal 2\nend\n")}) {
        SCOPED_TRACE(journal);
        test::writeFile(dir + "/.restore/journal", journal);
        const Status s = recoverRestore(Dir(dir));
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().text.starts_with("complete the restore cut off in " + dir + ": restore journal " + dir +
                                               "/.restore/journal is damaged at "))
            << s.error().text;
        EXPECT_EQ(test::readFile(dir + "/key.json"), "present");
        EXPECT_TRUE(test::fileExists(dir + "/.restore/key.json"));
    }
    // A staged file that is gone is a damaged restore too: nothing is guessed.
    test::writeFile(dir + "/.restore/journal", "tarn_ledger restore journal 1\nfile key.pass 0600\nseq 1\nend\n");
    // This journal parses, so completing starts and stops at linkIntoPlace's lstat. ENOENT is not
    // a want of room, so finish does not roll back and the error comes out.
    const Status missing = recoverRestore(Dir(dir));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find(".restore/key.pass: No such file or directory"), std::string::npos);
}

// The former shell restore's staging names no status files: those of the identity it replaced
// are the directory's own and the public copies where config.json's reader says they are.
TEST(RestoreJournal, TheFormerShellStagingRemovesThePublicCopiesTheReaderNames) {
    test::ScratchDir tmp;
    const std::string dir = tmp / "state", www = tmp / "www";
    std::filesystem::create_directories(dir + "/.restore");
    std::filesystem::create_directories(www);
    for (const char* name : {"state.json", "status.json", "status.env", "attempt.json"})
        test::writeFile(dir + "/" + name, "of A\n");
    for (const char* name : {"/status.json", "/status.attempt.json", "/other.json"}) test::writeFile(www + name, "of A\n");
    test::writeFile(dir + "/key.json", "A");
    // Of the four files this kind of staging may hold, one is there; completeJournal skips the
    // other three on ENOENT.
    test::writeFile(dir + "/.restore/key.json", "B");
    test::writeFile(dir + "/.restore/new-identity", "");
    test::writeFile(dir + "/.restore/ready", "");
    // PublicStatusReader is a plain function pointer, so the lambda cannot capture; a static is
    // reachable without that.
    static std::string publicStatus;
    publicStatus = www + "/status.json";
    ASSERT_TRUE(recoverRestore(Dir(dir, [](const Dir&) { return publicStatus; })));
    EXPECT_EQ(test::readFile(dir + "/key.json"), "B");
    EXPECT_EQ(test::fileMode(dir + "/key.json"), 0600u);
    for (const char* name : {"state.json", "status.json", "status.env", "attempt.json", ".restore"})
        EXPECT_FALSE(test::fileExists(dir + "/" + name)) << name;
    EXPECT_FALSE(test::fileExists(www + "/status.json"));
    EXPECT_FALSE(test::fileExists(www + "/status.attempt.json"));
    EXPECT_TRUE(test::fileExists(www + "/other.json"));
}

// The held lock is the proof: a restore under a shared one (or none) changes nothing.
TEST(RestoreJournal, OnlyUnderTheKeyLockHeldExclusively) {
    test::ScratchDir tmp;
    const Dir dir(tmp.path());
    test::writeFile(dir.pathOf(File::KeyJson), "present");
    RestorePlan plan;
    plan.files.push_back({File::KeyJson, Secret(std::string_view("new"))});
    for (auto [mode, without] : {std::pair{LockMode::Shared, WithoutLock::GoOn},
                                 std::pair{LockMode::Exclusive, WithoutLock::ReadOnly}}) {
        // With key.lock gone and no .restore, lockKeys returns a KeyLock of mode Exclusive without
        // a descriptor: the mode alone must not satisfy applyRestore.
        if (without == WithoutLock::ReadOnly) std::filesystem::remove(dir.pathOf(File::KeyLock));
        auto keys = lockKeys(dir, mode, without);
        ASSERT_TRUE(keys);
        // Starts true, so the check below shows that a refusal clears it.
        bool committed = true;
        const Status s = applyRestore(*keys, plan, committed);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, "restore: the key lock is not held exclusively");
        EXPECT_FALSE(committed);
        EXPECT_EQ(test::readFile(dir.pathOf(File::KeyJson)), "present");
        EXPECT_FALSE(restorePending(dir));
    }
    auto keys = lockKeys(dir, LockMode::Exclusive);
    ASSERT_TRUE(keys);
    bool committed = false;
    ASSERT_TRUE(applyRestore(*keys, plan, committed));
    EXPECT_TRUE(committed);
    EXPECT_EQ(test::readFile(dir.pathOf(File::KeyJson)), "new");
    EXPECT_EQ(test::fileMode(dir.pathOf(File::KeyJson)), 0600u);
    // plan.seq is 0 here, not higher than what a missing counter reads as, so the staged seq goes
    // away with .restore.
    EXPECT_FALSE(dir.has(File::Seq));  // the counter is raised, never lowered or made up
    EXPECT_FALSE(restorePending(dir));
}

}  // namespace
}  // namespace tarn::statedir
