#pragma once
// The backup archive of an identity: a gzip stream of one POSIX ustar archive holding the plain
// files key.json, key.pass, address.txt, seq and tarnledger-backup.txt (all required) and
// config.json (optional), in that order, each once and nothing else. The record
// tarnledger-backup.txt holds FORMAT=1, TAKEN_MS=<ms>, ADDRESS=<address>, SEQ=<n> and
// VERSION=<agent version>, one per line. Archives the add-on's former shell backup made
// (BusyBox tar, GNU magic) read the same.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tarn::agent {

inline constexpr std::size_t kBackupPackedLimit = 65536;     // the archive as stored
inline constexpr std::size_t kBackupUnpackedLimit = 262144;  // the tar stream inside it
inline constexpr std::size_t kBackupFileLimit = 1024;        // each file but the two below
inline constexpr std::size_t kBackupLargeFileLimit = 16384;  // key.json and config.json
inline constexpr std::string_view kBackupRecord = "tarnledger-backup.txt";

// Why an archive is not restored, as restore names it.
enum class BackupReason { NotBackup, TooLarge, Unsafe, Incomplete, BadFile, BadKey };

// "notbackup", "toolarge", "unsafe", "incomplete", "badfile", "badkey".
std::string_view reasonCode(BackupReason reason);

struct BackupRefusal {
    BackupReason reason;
    std::string text;                     // one line: what was refused
    std::string address;                  // address.txt's address, once it was read
    std::optional<std::int64_t> takenMs;  // the record's time, once it was read
};

// The contents of a backup.
struct BackupFiles {
    Secret keyJSON;
    Secret keyPass;
    std::string address;                    // as address.txt and the record give it
    std::int64_t seq = 0;
    std::int64_t takenMs = 0;
    std::string version;                    // the record's VERSION, "" when it has none
    std::optional<std::string> configJSON;  // config.json as it is, when there is one
};

// The archive's bytes for these contents: modes 0600 (address.txt and the record 0644), owner
// 0/0, every time the time taken. Fails when a file is beyond its limit or the archive beyond
// the packed or unpacked limit ("backup: key.json is larger than 16384 bytes").
Result<Secret> writeBackup(const BackupFiles& files);

// The contents of an archive, everything checked but the key (unlockBackup, restore.hpp): at most
// kBackupPackedLimit bytes (TooLarge); gzip and tar as base/gzip and base/tar read them with
// the names and limits above (NotBackup, TooLarge, Unsafe); every required file there
// (Incomplete); address.txt an address ("0x" and 40 hex digits, white space around it
// allowed), seq decimal digits within the signed 64-bit range, the record's lines KEY=value
// with FORMAT 1, TAKEN_MS digits and ADDRESS equal to address.txt's, none of them twice, and
// config.json one the config reader takes (BadFile).
std::expected<BackupFiles, BackupRefusal> readBackup(std::span<const std::uint8_t> packed);

}  // namespace tarn::agent
