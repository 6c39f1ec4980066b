#include "statedir/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "statedir/counter.hpp"

#ifdef TARN_TEST_HOOKS
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace tarn::statedir {

namespace {

constexpr std::string_view kJournal = "journal";
constexpr std::string_view kLegacyReady = "ready";         // the former shell restore's commit mark
constexpr std::string_view kLegacyNewIdentity = "new-identity";
constexpr std::string_view kHeader = "tarn_ledger restore journal 1";

// The former shell restore moved its staged files into place in this order.
constexpr File kLegacyFiles[] = {File::KeyPass, File::KeyJson, File::AddressTxt, File::Config};

#ifdef TARN_TEST_HOOKS
// Test builds only: TARN_TEST_JOURNAL_STEP=N ends the process with SIGKILL at the N-th step of
// staging, completing or dropping (counted from 1 in each process), or, with
// TARN_TEST_JOURNAL_PAUSE_MS=M, sleeps M ms there with the locks held.
void step() {
    static int count = 0;
    const char* at = std::getenv("TARN_TEST_JOURNAL_STEP");
    if (!at || ++count != std::atoi(at)) return;
    if (const char* ms = std::getenv("TARN_TEST_JOURNAL_PAUSE_MS"); ms && *ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
        return;
    }
    ::raise(SIGKILL);
}
#else
void step() {}
#endif

struct JournalFile {
    std::string name;
    mode_t mode;
};

// What a journal says, or what the former shell restore's staging amounts to (legacy: staged
// files may already have been moved away, and are then skipped).
struct Journal {
    std::string keep;
    std::vector<JournalFile> files;
    std::optional<std::int64_t> seq;
    std::vector<std::string> removals;
    bool legacy = false;
};

// A name the journal may give a file or the copy: one directory entry, one line.
bool entryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name != kJournal &&
           name.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos;
}

bool removable(std::string_view path) {
    return (path.starts_with('/') && path.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos) ||
           entryName(path);
}

std::string octalMode(mode_t mode) {
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, mode >>= 3) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
    return out;
}

Journal journalOf(const RestorePlan& plan) {
    Journal j;
    j.keep = plan.keep;
    for (const StagedFile& f : plan.files) j.files.push_back({std::string(nameOf(f.file)), modeOf(f.file)});
    j.seq = plan.seq;
    j.removals = plan.removals;
    return j;
}

std::string encodeJournal(const Journal& j) {
    std::string out{kHeader};
    out += '\n';
    if (!j.keep.empty()) out += "keep " + j.keep + "\n";
    for (const JournalFile& f : j.files) out += "file " + f.name + " " + octalMode(f.mode) + "\n";
    out += "seq " + std::to_string(j.seq.value_or(0)) + "\n";
    for (const std::string& r : j.removals) out += "remove " + r + "\n";
    out += "end\n";
    return out;
}

Result<Journal> parseJournal(std::string_view text, const std::string& path) {
    const auto damaged = [&](std::string_view line) {
        return fail("restore journal " + path + " is damaged at \"" + std::string(line.substr(0, 80)) + "\"");
    };
    Journal j;
    bool header = false, ended = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return damaged(text);
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        const std::string_view arg = space == std::string_view::npos ? "" : line.substr(space + 1);
        if (!header) {
            if (line != kHeader) return damaged(line);
            header = true;
        } else if (ended) {
            return damaged(line);
        } else if (word == "keep" && entryName(arg) && j.keep.empty()) {
            j.keep = std::string(arg);
        } else if (word == "file") {
            // A name and four octal digits.
            const std::size_t sp = arg.rfind(' ');
            const std::string_view name = arg.substr(0, sp);
            const std::string_view digits = sp == std::string_view::npos ? "" : arg.substr(sp + 1);
            if (!entryName(name) || digits.size() != 4) return damaged(line);
            mode_t bits = 0;
            for (char c : digits) {
                if (c < '0' || c > '7') return damaged(line);
                bits = bits * 8 + static_cast<mode_t>(c - '0');
            }
            j.files.push_back({std::string(name), bits});
        } else if (word == "seq" && !j.seq) {
            j.seq = parseCounter(arg);
            if (!j.seq) return damaged(line);
        } else if (word == "remove" && removable(arg)) {
            j.removals.emplace_back(arg);
        } else if (line == "end") {
            ended = true;
        } else {
            return damaged(line);
        }
    }
    if (!ended) return damaged("(no end)");
    return j;
}

// The former shell restore's staging: key.pass, key.json, address.txt, seq and config.json as
// they were staged (each moved into place in turn), "new-identity" when the identity changed.
Journal legacyJournal(const Dir& dir) {
    const std::string stage = dir.pathOf(File::Staging);
    Journal j;
    j.legacy = true;
    for (File f : kLegacyFiles) j.files.push_back({std::string(nameOf(f)), modeOf(f)});
    if (auto seq = files::readFile(files::join(stage, nameOf(File::Seq)))) {
        std::string_view digits = *seq;
        while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
        j.seq = parseCounter(digits);  // beyond the 64-bit range: the counter stays as it is
    }
    if (files::exists(files::join(stage, kLegacyNewIdentity))) j.removals = statusFilesOf(dir.configuredPublicStatus());
    return j;
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(Error::sys("remove", path, errno));
    return {};
}

// Where completing a journal got to: whether it moved the copy of the replaced identity, and
// whether it changed anything of the identity in the directory (a file, the counter, a removal).
struct Progress {
    bool keptMoved = false;
    bool touched = false;
};

// A staged file put into place by a second name and a rename: that needs no new room on a full
// flash, as a copy would, and the staged file stays until the journal is gone, so a completion cut
// off again does the same once more. A staged file that is not there is a damaged restore.
Status linkIntoPlace(const std::string& from, const std::string& to, mode_t mode) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(Error::sys("stat", from, errno));
    if (!S_ISREG(st.st_mode)) return fail("restore: " + from + " is not a regular file");
    if ((st.st_mode & 07777) != mode && ::chmod(from.c_str(), mode) != 0) return fail(Error::sys("chmod", from, errno));
    // Put into place by a completion that was cut off after it: done. (A rename onto another link
    // of the same file does nothing, which would leave the new name behind with two links.)
    struct stat placed {};
    if (::lstat(to.c_str(), &placed) == 0 && placed.st_dev == st.st_dev && placed.st_ino == st.st_ino)
        return files::syncDirectory(files::parentDir(to));
    const std::string tmp = to + ".tmp";
    if (Status s = removeFile(tmp); !s) return s;
    if (::link(from.c_str(), tmp.c_str()) != 0) return fail(Error::sys("link", from + " " + tmp, errno));
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        const Error e = Error::sys("rename", tmp + " " + to, errno);
        ::unlink(tmp.c_str());
        return fail(e);
    }
    return files::syncDirectory(files::parentDir(to));
}

Status completeJournal(const Dir& dir, const Journal& j, Progress& progress) {
    const std::string stage = dir.pathOf(File::Staging);
    if (!j.keep.empty()) {
        const std::string from = files::join(stage, j.keep), to = dir.pathOfReplaced(j.keep);
        struct stat st {};
        if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // else moved already
            step();
            if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::sys("rename", from + " " + to, errno));
            progress.keptMoved = true;
            if (Status s = files::syncDirectory(dir.path()); !s) return s;
            if (Status s = files::syncDirectory(stage); !s) return s;
        }
    }
    for (const JournalFile& f : j.files) {
        step();
        const std::string from = files::join(stage, f.name), to = files::join(dir.path(), f.name);
        if (j.legacy) {
            // The former shell restore's staging is copied into place, as it always was.
            auto bytes = files::readSecretFile(from);
            if (!bytes) {
                if (bytes.error().is(ENOENT)) continue;
                return fail(bytes.error());
            }
            if (Status s = files::atomicWrite(to, bytes->view(), f.mode); !s) return s;
            progress.touched = true;
            continue;
        }
        if (Status s = linkIntoPlace(from, to, f.mode); !s) return s;
        progress.touched = true;
    }
    if (j.seq) {
        step();
        auto held = lockSeq(dir);
        if (!held) return fail(held.error().error);
        const std::string staged = files::join(stage, nameOf(File::Seq));
        const bool higher = *j.seq > readSeq(dir);
        if (!j.legacy && files::exists(staged)) {
            // Staged with the journal's number: put into place when it is still the higher one.
            if (higher) {
                if (Status s = linkIntoPlace(staged, dir.pathOf(File::Seq), modeOf(File::Seq)); !s) return s;
                progress.touched = true;
            }
        } else if (higher) {
            if (Status s = writeSeq(dir, *j.seq); !s) return s;
            progress.touched = true;
        }
    }
    std::vector<std::string> parents{dir.path()};
    for (const std::string& r : j.removals) {
        step();
        const bool absolute = r.starts_with('/');
        if (Status s = removeFile(absolute ? r : files::join(dir.path(), r)); !s) return s;
        progress.touched = true;
        if (absolute) parents.push_back(files::parentDir(r));
    }
    for (const std::string& p : parents) {
        if (Status s = files::syncDirectory(p); !s && !s.error().is(ENOENT)) return s;
    }
    // The journal goes first and for good: from then on what is left of .restore is dropped.
    step();
    const std::string mark = files::join(stage, j.legacy ? kLegacyReady : kJournal);
    if (Status s = removeFile(mark); !s) return s;
    if (Status s = files::syncDirectory(stage); !s) return s;
    step();
    if (Status s = files::removeTree(stage); !s) return s;
    return files::syncDirectory(dir.path());
}

Status dropStaging(const Dir& dir) {
    step();
    if (Status s = files::removeTree(dir.pathOf(File::Staging)); !s) return s;
    return files::syncDirectory(dir.path());
}

// Completes a journal. When that fails for want of room before anything of the identity changed
// (a flash that cannot take even the first file's new name), the restore is rolled back instead:
// the copy of the replaced identity removed again, the journal, then the staging. So a restore
// that cannot be finished never stands in the way of every later command. Any other failure (a
// damaged staging) is left for the next holder of the lock, as it is. `rolledBack` says which
// way it went.
Status finish(const Dir& dir, const Journal& j, bool& rolledBack) {
    rolledBack = false;
    Progress progress;
    const Status done = completeJournal(dir, j, progress);
    if (done || progress.touched || !(done.error().is(ENOSPC) || done.error().is(EDQUOT))) return done;
    if (progress.keptMoved) {
        if (Status s = files::removeTree(dir.pathOfReplaced(j.keep)); !s) return done;
    }
    if (Status s = removeFile(files::join(dir.pathOf(File::Staging), j.legacy ? kLegacyReady : kJournal)); !s) return done;
    if (Status s = files::syncDirectory(dir.pathOf(File::Staging)); !s) return done;
    if (Status s = dropStaging(dir); !s) return done;
    rolledBack = true;
    return done;
}

Status makePrivateDir(const std::string& path, mode_t mode) {
    if (path.find('\0') != std::string::npos) return fail(Error::sys("mkdir", path, EINVAL));
    if (::mkdir(path.c_str(), mode) != 0) return fail(Error::sys("mkdir", path, errno));
    return {};
}

// Copies the kept files of dir (those there) into `to`, modes kept.
Status copyPresent(const Dir& dir, const std::string& to) {
    step();
    if (Status s = makePrivateDir(to, kReplacedMode); !s) return s;
    for (File f : kKeptFiles) {
        const std::string from = dir.pathOf(f);
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail(Error::sys("stat", from, errno));
        }
        auto bytes = files::readSecretFile(from);
        if (!bytes) return fail(bytes.error());
        step();
        if (Status s = files::atomicWrite(files::join(to, nameOf(f)), bytes->view(), st.st_mode & 0777); !s) return s;
    }
    return {};
}

Status stage(const Dir& dir, const RestorePlan& plan) {
    const std::string stageDir = dir.pathOf(File::Staging);
    step();
    if (Status s = makePrivateDir(stageDir, modeOf(File::Staging)); !s) return s;
    if (Status s = files::syncDirectory(dir.path()); !s) return s;
    if (!plan.keep.empty()) {
        if (Status s = copyPresent(dir, files::join(stageDir, plan.keep)); !s) return s;
        if (Status s = files::syncDirectory(stageDir); !s) return s;
    }
    for (const StagedFile& f : plan.files) {
        step();
        if (Status s = files::atomicWrite(files::join(stageDir, nameOf(f.file)), f.bytes.view(), modeOf(f.file)); !s)
            return s;
    }
    // The counter too, so that completing the journal only moves files and needs no new room.
    step();
    return files::atomicWrite(files::join(stageDir, nameOf(File::Seq)), std::to_string(plan.seq) + "\n", modeOf(File::Seq));
}

}  // namespace

bool restorePending(const Dir& dir) {
    struct stat st {};
    const std::string stage = dir.pathOf(File::Staging);
    return stage.find('\0') == std::string::npos && ::lstat(stage.c_str(), &st) == 0;
}

Status applyRestore(const KeyLock& held, const RestorePlan& plan, bool& committed) {
    committed = false;
    if (!held.held() || held.mode() != LockMode::Exclusive) return fail("restore: the key lock is not held exclusively");
    const Dir& dir = held.dir();
    const std::string stageDir = dir.pathOf(File::Staging);
    for (const std::string& r : plan.removals)
        if (!removable(r)) return fail("restore: cannot remove " + r);
    if (!plan.keep.empty() && !entryName(plan.keep)) return fail("restore: " + plan.keep + " is not a directory name");

    const Journal journal = journalOf(plan);
    Status staged = stage(dir, plan);
    if (staged) {
        step();
        staged = files::atomicWrite(files::join(stageDir, kJournal), encodeJournal(journal), 0600);
        if (staged) committed = true;
    }
    if (!staged) {
        // Not committed: nothing outside .restore was touched. Should removing it fail, the next
        // command drops it, or completes it when the journal got there after all.
        if (Status dropped = dropStaging(dir); !dropped) committed = files::exists(files::join(stageDir, kJournal));
        return staged;
    }
    bool rolledBack = false;
    const Status done = finish(dir, journal, rolledBack);
    if (rolledBack) committed = false;
    return done;
}

Status recoverRestore(const Dir& dir) {
    if (!restorePending(dir)) return {};
    const std::string stageDir = dir.pathOf(File::Staging);
    const std::string journalPath = files::join(stageDir, kJournal);
    std::optional<Journal> journal;
    if (auto text = files::readFile(journalPath)) {
        auto parsed = parseJournal(*text, journalPath);
        if (!parsed) return fail(Error::wrap("complete the restore cut off in " + dir.path(), parsed.error()));
        journal = std::move(*parsed);
    } else if (!text.error().is(ENOENT) && !text.error().is(ENOTDIR)) {
        return fail(Error::wrap("complete the restore cut off in " + dir.path(), text.error()));
    } else if (files::exists(files::join(stageDir, kLegacyReady))) {
        journal = legacyJournal(dir);
    }
    if (!journal) {
        if (Status s = dropStaging(dir); !s) return fail(Error::wrap("drop the restore cut off in " + dir.path(), s.error()));
        return {};
    }
    bool rolledBack = false;
    if (Status s = finish(dir, *journal, rolledBack); !s && !rolledBack)
        return fail(Error::wrap("complete the restore cut off in " + dir.path(), s.error()));
    return {};
}

}  // namespace tarn::statedir
