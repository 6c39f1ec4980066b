/*
 * Checks the layout table, the names and paths derived from it, and how Dir reads, writes and
 * recognises the files the table lists. The Layout tests mostly compare strings, while two of the
 * Dir tests work on real files in a scratch directory. Expected names and modes are written out
 * here a second time, so a change to the on-disk format has to be made in both places.
 */
#include "statedir/layout.hpp"

#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "statedir/dir.hpp"
#include "support/scratch_dir.hpp"

namespace tarn::statedir {
namespace {

// The first loop checks the table against its own accessors, which would still agree if a name or
// mode were changed; the literal list after it pins the actual values.
TEST(Layout, EveryFileOnceWithItsNameAndMode) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kLayout.size(); ++i) {
        const Entry& e = kLayout[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(static_cast<std::size_t>(e.file), i);  // the table follows the enum
        // insert reports false for a name already in the set, so two entries sharing one name fail
        // here.
        EXPECT_TRUE(names.insert(e.name).second);
        // Comparing addresses shows that entryOf hands out the table's own entry and not a copy.
        EXPECT_EQ(&entryOf(e.file), &e);
        EXPECT_EQ(nameOf(e.file), e.name);
        EXPECT_EQ(modeOf(e.file), e.mode);
        EXPECT_TRUE(isOwnName(e.name));
    }
    struct Case { File file; std::string_view name; mode_t mode; };
    for (auto [file, name, mode] : std::initializer_list<Case>{
             {File::KeyJson, "key.json", 0600},       {File::KeyPass, "key.pass", 0600},
             {File::AddressTxt, "address.txt", 0644}, {File::Seq, "seq", 0600},
             {File::Config, "config.json", 0600},     {File::State, "state.json", 0600},
             {File::Status, "status.json", 0644},     {File::StatusEnv, "status.env", 0644},
             {File::Attempt, "attempt.json", 0644},   {File::Pid, "pid", 0644},
             {File::DaemonLock, "daemon.lock", 0600}, {File::KeyLock, "key.lock", 0600},
             {File::SeqLock, "seq.lock", 0600},       {File::Staging, ".restore", 0700}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nameOf(file), name);
        EXPECT_EQ(modeOf(file), mode);
    }
    // Near misses: an empty name, a temporary file, a replaced identity's copy and another letter
    // case all fail, because isOwnName compares whole names exactly.
    for (std::string_view other : {"", "key.json.tmp", "replaced-20240101-000000-1", "KEY.JSON", "tarnledger-backup.txt"})
        EXPECT_FALSE(isOwnName(other)) << other;
}

TEST(Layout, ReplacedNamesSayWhenAndWho) {
    // regex_match has to cover the whole name, so anything before the prefix or after the process
    // id fails.
    EXPECT_TRUE(std::regex_match(replacedName(), std::regex("replaced-[0-9]{8}-[0-9]{6}-" + std::to_string(::getpid()))))
        << replacedName();
}

TEST(Layout, PublicCopyBesideTheStatusCopy) {
    struct Case {
        std::string_view status, copy;
    };
    // The edge cases are a suffix in capitals, which is kept, a path that is nothing but the
    // suffix, which leaves only the new ending, and an empty path, which stays empty instead of
    // becoming ".attempt.json".
    for (auto [status, copy] : std::initializer_list<Case>{
             {"/tmp/upload/tarnledger_status.json", "/tmp/upload/tarnledger_status.attempt.json"},
             {"/www/status", "/www/status.attempt.json"},
             {"status.JSON", "status.JSON.attempt.json"},
             {".json", ".attempt.json"},
             {"", ""},
         }) {
        SCOPED_TRACE(status);
        EXPECT_EQ(attemptCopyPath(status), copy);
    }
}

TEST(Layout, TheStatusFilesOfAnIdentity) {
    const std::vector<std::string> own{"state.json", "status.json", "status.env", "attempt.json"};
    EXPECT_EQ(statusFilesOf(""), own);
    auto all = own;
    // The order matters, since whole vectors are compared: the directory's own names first, then
    // the status copy, the attempt copy and the history.
    all.insert(all.end(), {"/tmp/upload/tarnledger_status.json", "/tmp/upload/tarnledger_status.attempt.json",
                           "/tmp/upload/tarnledger_status.history.json"});
    EXPECT_EQ(statusFilesOf("/tmp/upload/tarnledger_status.json"), all);
    EXPECT_EQ(statusFilesOf("/www/status").back(), "/www/status.history.json");
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    // Index 4 is the first entry after the four own names, which is the status copy made absolute.
    EXPECT_EQ(statusFilesOf("www/s.json")[4], std::string(cwd) + "/www/s.json");
    // The attempt and history paths are built from the same text and inherit its line feed, so all
    // three copies drop out together.
    EXPECT_EQ(statusFilesOf("/www/two\nlines.json"), own);  // no line of a journal can name it
}

TEST(Dir, PathsOfItsFiles) {
    struct Case { std::string dir, joined, literal; };
    // joined is the path with a single separator and literal the one with a slash put in
    // regardless: "state/" gives "state/status.json" and "state//status.json". With an empty
    // directory the first stays relative while the second starts at the root.
    for (const auto& [dir, joined, literal] : std::initializer_list<Case>{
             {"/jffs/tarn_ledger", "/jffs/tarn_ledger/status.json", "/jffs/tarn_ledger/status.json"},
             {"state/", "state/status.json", "state//status.json"},
             {"", "status.json", "/status.json"},
             {"/", "/status.json", "//status.json"}}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(Dir(dir).pathOf(File::Status), joined);
        EXPECT_EQ(Dir(dir).literalPathOf(File::Status), literal);
    }
    EXPECT_EQ(Dir("/d").pathOfReplaced("replaced-1"), "/d/replaced-1");
}

TEST(Dir, WritesEachFileWithItsOwnMode) {
    test::ScratchDir tmp;
    const Dir dir(tmp / "state");
    ASSERT_TRUE(dir.create());
    for (const Entry& e : kLayout) {
        // Lock files are empty and .restore is a directory, so writing content to them makes no
        // sense here.
        if (e.role == Role::Lock || e.role == Role::Journal) continue;
        SCOPED_TRACE(e.name);
        // An old file with wider permissions is there first, so the mode checked below has to come
        // from the table and not from what was already on disk.
        test::writeFile(tmp / "state/" + std::string(e.name), "old", 0666);
        ASSERT_TRUE(dir.write(e.file, "new\n"));
        EXPECT_EQ(test::fileMode(dir.pathOf(e.file)), e.mode);
        EXPECT_EQ(dir.read(e.file).value_or(""), "new\n");
        EXPECT_EQ(std::string(dir.readSecret(e.file)->view()), "new\n");
        EXPECT_TRUE(dir.has(e.file));
        ASSERT_TRUE(dir.remove(e.file));
        EXPECT_FALSE(dir.has(e.file));
        // Removing a file that is already gone counts as success, so callers need not check first.
        EXPECT_TRUE(dir.remove(e.file));  // gone already
    }
    // The loop removed seq, so this read meets a missing file and its error must name both the
    // path and the reason.
    EXPECT_EQ(dir.read(File::Seq).error().text, "open " + tmp / "state/seq" + ": No such file or directory");
}

TEST(Dir, OwnsItsEntriesOnlyInsideItself) {
    test::ScratchDir tmp;
    const Dir dir(tmp / "state");
    ASSERT_TRUE(dir.create());
    // A second way into the same directory, to show that owns looks at where a path leads and not
    // at its spelling.
    ASSERT_EQ(::symlink((tmp / "state").c_str(), (tmp / "link").c_str()), 0);
    EXPECT_TRUE(dir.owns(tmp / "state/key.json"));
    EXPECT_TRUE(dir.owns(tmp / "link/.restore"));
    EXPECT_TRUE(dir.owns(tmp / "state/../state/seq"));
    // Being inside the directory is not enough, the name must be in the table too; the next line
    // has the right name in the wrong place.
    EXPECT_FALSE(dir.owns(tmp / "state/backup.tar.gz"));
    EXPECT_FALSE(dir.owns(tmp / "key.json"));
    EXPECT_FALSE(dir.owns(tmp / "missing/key.json"));
}

TEST(Dir, AReaderTellsWhereThePublicStatusCopyIs) {
    // Without a reader function the answer is empty; with one, the reader is given the Dir itself
    // and can build its answer from it.
    EXPECT_EQ(Dir("/d").configuredPublicStatus(), "");
    const Dir dir("/d", [](const Dir& d) { return d.path() + "/www/status.json"; });
    EXPECT_EQ(dir.configuredPublicStatus(), "/d/www/status.json");
}

}  // namespace
}  // namespace tarn::statedir
