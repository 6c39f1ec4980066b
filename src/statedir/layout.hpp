#pragma once
// The state directory's layout: every file the agent keeps there, with its name, its mode and
// its role, and the lists of files that operations on an identity take together. The names are
// the directory's format; no other module spells them.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::statedir {

enum class Role {
    Identity,  // the key and what names it
    Counter,   // the last sequence number handed out
    Config,    // the settings
    Status,    // what the last cycle left, for the next one and for the page
    Process,   // the running daemon
    Lock,      // flock only, always empty
    Journal,   // a restore in progress
};

enum class File {
    KeyJson,     // key.json     0600  the private key, encrypted
    KeyPass,     // key.pass     0600  its generated passphrase
    AddressTxt,  // address.txt  0644  the 0x address
    Seq,         // seq          0600  the counter
    Config,      // config.json  0600
    State,       // state.json   0600  what one cycle leaves for the next
    Status,      // status.json  0644  the status record for the page
    StatusEnv,   // status.env   0644  the same as KEY=value lines
    Attempt,     // attempt.json 0644  the last attempt and how it ended
    Pid,         // pid          0644  the daemon's process id
    DaemonLock,  // daemon.lock  0600
    KeyLock,     // key.lock     0600
    SeqLock,     // seq.lock     0600
    Staging,     // .restore/    0700  a restore's staged files and journal
};

struct Entry {
    File file;
    std::string_view name;
    mode_t mode;
    Role role;
};

inline constexpr std::array<Entry, 14> kLayout{{
    {File::KeyJson, "key.json", 0600, Role::Identity},
    {File::KeyPass, "key.pass", 0600, Role::Identity},
    {File::AddressTxt, "address.txt", 0644, Role::Identity},
    {File::Seq, "seq", 0600, Role::Counter},
    {File::Config, "config.json", 0600, Role::Config},
    {File::State, "state.json", 0600, Role::Status},
    {File::Status, "status.json", 0644, Role::Status},
    {File::StatusEnv, "status.env", 0644, Role::Status},
    {File::Attempt, "attempt.json", 0644, Role::Status},
    {File::Pid, "pid", 0644, Role::Process},
    {File::DaemonLock, "daemon.lock", 0600, Role::Lock},
    {File::KeyLock, "key.lock", 0600, Role::Lock},
    {File::SeqLock, "seq.lock", 0600, Role::Lock},
    {File::Staging, ".restore", 0700, Role::Journal},
}};

// The directory itself, and the copies of replaced identities in it.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kReplacedMode = 0700;
// Where the public copies go: missing parents are made with this mode, the copies get 0644.
inline constexpr mode_t kPublicDirMode = 0755;
inline constexpr mode_t kPublicMode = 0644;

constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < kLayout.size(); ++i)
        if (static_cast<std::size_t>(kLayout[i].file) != i) return false;
    return true;
}
static_assert(inEnumOrder(), "kLayout lists every File in the enum's order");

constexpr const Entry& entryOf(File f) { return kLayout[static_cast<std::size_t>(f)]; }
constexpr std::string_view nameOf(File f) { return entryOf(f).name; }
constexpr mode_t modeOf(File f) { return entryOf(f).mode; }

// Whether name (one directory entry) is one of the table's: a file a backup must never replace.
bool isOwnName(std::string_view name);

// What a backup carries of the directory, in the archive's order (config.json only when there).
inline constexpr std::array<File, 5> kBackupFiles{File::KeyJson, File::KeyPass, File::AddressTxt, File::Seq,
                                                  File::Config};
// What a replacing restore keeps a copy of (in replaced-…/), each when it is there.
inline constexpr std::array<File, 6> kKeptFiles{File::KeyJson, File::KeyPass, File::AddressTxt,
                                                File::Seq,     File::Config,  File::State};

// A fresh name for the copy of a replaced identity: replaced-YYYYmmdd-HHMMSS-PID, local time.
std::string replacedName();

// Where the public copy of attempt.json goes beside the public status copy P (config.json's
// publicStatus): P without a trailing ".json", then ".attempt.json"; "" when P is "".
std::string attemptCopyPath(std::string_view publicStatus);
// Where the last 24 hours go beside P: P without a trailing ".json", then ".history.json"; "" when
// P is "".
std::string historyCopyPath(std::string_view publicStatus);

// What belongs to an identity besides its key, as a restore that changes the identity removes
// it: state.json, status.json, status.env, attempt.json (names in the directory), and the
// public copies of status.json (publicStatus) and of attempt.json (attemptCopyPath) and the last
// 24 hours beside them (historyCopyPath), made absolute from the working directory; a copy whose
// path a restore journal cannot hold (a line feed or NUL in it) is left out.
std::vector<std::string> statusFilesOf(std::string_view publicStatus);

}  // namespace tarn::statedir
