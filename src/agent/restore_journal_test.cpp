/*
 * Tests how recovery treats a restore that was cut off after its journal was written, and which
 * status files belong to an identity. The first test plants a staging directory by hand and
 * expects a journal that breaks a rule to stop recovery with nothing moved. The second follows the
 * public status path through its absolute, relative and unusable forms.
 */
#include "agent/restore_journal.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace tarn::agent {
namespace {

TEST(RestoreJournal, ADamagedJournalStopsEverythingAndChangesNothing) {
    test::ScratchDir tmp;
    const std::string dir = tmp.path();
    test::writeFile(dir + "/key.json", "present");
    std::filesystem::create_directory(dir + "/.restore");
    test::writeFile(dir + "/.restore/key.json", "staged");
    // One flaw per journal, in order: no end line, a name that leaves the directory, a mode with a
    // digit that is not octal, a relative removal that climbs out, a counter one above the largest
    // 64-bit signed value, and an unsupported version.
    for (const std::string& journal :
         {std::string("tarn_ledger restore journal 1\nfile key.json 0600\nseq 3\n"),  // no end
          std::string("tarn_ledger restore journal 1\nfile ../key.json 0600\nseq 3\nend\n"),
          std::string("tarn_ledger restore journal 1\nfile key.json 0800\nend\n"),
          std::string("tarn_ledger restore journal 1\nremove ../../etc/passwd\nend\n"),
          std::string("tarn_ledger restore journal 1\nseq 9223372036854775808\nend\n"),
          std::string("tarn_ledger restore journal 2\nend\n")}) {
        SCOPED_TRACE(journal);
        test::writeFile(dir + "/.restore/journal", journal);
        const Status s = recoverRestore(dir);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().text.starts_with("complete the restore cut off in " + dir + ": restore journal " + dir +
                                               "/.restore/journal is damaged at "))
            << s.error().text;
        // The staged key was neither put in place nor thrown away, so the next journal in the loop
        // meets the same directory.
        EXPECT_EQ(test::readFile(dir + "/key.json"), "present");
        EXPECT_TRUE(test::fileExists(dir + "/.restore/key.json"));
    }
    // A staged file that is gone is a damaged restore too: nothing is guessed.
    test::writeFile(dir + "/.restore/journal", "tarn_ledger restore journal 1\nfile key.pass 0600\nseq 1\nend\n");
    // This journal is well formed, but just key.json was ever staged, so the error has to name the
    // absent key.pass.
    const Status missing = recoverRestore(dir);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find(".restore/key.pass: No such file or directory"), std::string::npos);
}

TEST(RestoreJournal, TheStatusFilesOfAnIdentity) {
    Config cfg = defaultConfig();
    const std::vector<std::string> own{"state.json", "status.json", "status.env", "attempt.json"};
    // The default configuration adds no public copies to the four files in the directory.
    EXPECT_EQ(statusFilesOf(cfg), own);
    cfg.publicStatus = "/tmp/upload/tarnledger_status.json";
    auto all = own;
    all.insert(all.end(), {"/tmp/upload/tarnledger_status.json", "/tmp/upload/tarnledger_status.attempt.json"});
    EXPECT_EQ(statusFilesOf(cfg), all);
    cfg.publicStatus = "/www/status";
    // Without a final ".json" there is nothing to strip, and the suffix is simply appended.
    EXPECT_EQ(statusFilesOf(cfg).back(), "/www/status.attempt.json");
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    cfg.publicStatus = "www/s.json";
    // Index 4 is the first entry after the directory's own four; a relative path is resolved
    // against the working directory.
    EXPECT_EQ(statusFilesOf(cfg)[4], std::string(cwd) + "/www/s.json");
    cfg.publicStatus = "/www/two\nlines.json";  // no line of a journal can name it
    EXPECT_EQ(statusFilesOf(cfg), own);
}

}  // namespace
}  // namespace tarn::agent
