/*
 * Packs the identity's files into a gzip-compressed tar archive and reads such an archive back.
 * One table of names and size limits governs both directions: the writer checks its entries
 * against it, and the reader passes it to the tar parser and then looks for the required names.
 * Reading goes from the outside in, through packed size, decompression, tar entries, completeness
 * and contents, and the first failure ends it with a reason and a text. The key files are carried
 * as they are; nothing here unlocks the key.
 */
#include "agent/backup_archive.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "agent/config_file.hpp"
#include "base/gzip.hpp"
#include "base/quote.hpp"
#include "base/tar.hpp"
#include "base/utf8.hpp"
#include "sign/address.hpp"
#include "statedir/counter.hpp"
#include "statedir/layout.hpp"

namespace tarn::agent {

namespace {

using statedir::File;
using statedir::nameOf;

constexpr std::string_view kKeyJSON = nameOf(File::KeyJson), kKeyPass = nameOf(File::KeyPass),
                           kAddress = nameOf(File::AddressTxt), kSeq = nameOf(File::Seq), kConfig = nameOf(File::Config);

// The archive's files in the writer's order, with their limits; all but config.json required:
// the state directory's files a backup carries, and the record before config.json.
constexpr std::array<tar::Allowed, 6> kFiles{{{kKeyJSON, kBackupLargeFileLimit},
                                              {kKeyPass, kBackupFileLimit},
                                              {kAddress, kBackupFileLimit},
                                              {kSeq, kBackupFileLimit},
                                              {kBackupRecord, kBackupFileLimit},
                                              {kConfig, kBackupLargeFileLimit}}};

// Compares kFiles, without the record, with statedir::kBackupFiles name by name at compile time.
// Adding, removing or reordering a file in one list alone stops the build.
constexpr bool carriesTheBackupFiles() {
    std::size_t at = 0;
    for (const tar::Allowed& a : kFiles) {
        if (a.name == kBackupRecord) continue;
        // The size test must come first: it keeps the index in range when kFiles is the longer
        // list.
        if (at == statedir::kBackupFiles.size() || a.name != nameOf(statedir::kBackupFiles[at++])) return false;
    }
    // Fails when kBackupFiles has names left over that kFiles lacks.
    return at == statedir::kBackupFiles.size();
}
static_assert(carriesTheBackupFiles(), "the archive holds the files statedir::kBackupFiles names, in its order");

// Callers pass `read` once the address and the record have been accepted, so that the refusal can
// say whose backup it was and when it was taken. Without it both stay at their defaults.
std::unexpected<BackupRefusal> refuse(BackupReason reason, std::string text, const BackupFiles* read = nullptr) {
    BackupRefusal r{reason, std::move(text), {}, {}};
    if (read) {
        r.address = read->address;
        r.takenMs = read->takenMs;
    }
    return std::unexpected(std::move(r));
}

BackupReason reasonOf(Refusal::Kind kind) {
    switch (kind) {
        case Refusal::Kind::Malformed: return BackupReason::NotBackup;
        case Refusal::Kind::TooLarge: return BackupReason::TooLarge;
        case Refusal::Kind::Unsafe: return BackupReason::Unsafe;
    }
    return BackupReason::NotBackup;
}

std::string prefixOf(Refusal::Kind kind) {
    switch (kind) {
        case Refusal::Kind::Malformed: return "not a backup archive: ";
        case Refusal::Kind::TooLarge: return "backup archive too large: ";
        case Refusal::Kind::Unsafe: return "unsafe backup archive: ";
    }
    return "";
}

struct Record {
    std::int64_t takenMs = 0;
    std::string address;
    std::string version;
};

// The record's KEY=value lines; nullopt with the reason in `why` when they are not a record.
std::optional<Record> parseRecord(std::string_view text, std::string& why) {
    Record r;
    std::vector<std::string_view> seen;
    // Each flag tells that its key came with a usable value, since the fields' defaults cannot
    // tell a missing key from an empty or zero one.
    bool format = false, taken = false, address = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a line feed is taken whole; otherwise the feed is dropped with its
        // line, so the loop always gets shorter text.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const std::size_t eq = line.find('=');
        // A blank line has no '=' and is refused as well. The split is at the first '=', so a
        // value may contain more of them.
        if (eq == 0 || eq == std::string_view::npos) {
            why = "the record's line " + quoteLiteral(line) + " is not KEY=value";
            return std::nullopt;
        }
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Applies to unknown keys too, so no key can have two values of which one is silently
        // dropped.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            why = "the record gives " + quoteLiteral(key) + " twice";
            return std::nullopt;
        }
        seen.push_back(key);
        // SEQ and unknown keys match no branch and are passed over: the counter is read from its
        // own archive file, not from the record.
        if (key == "FORMAT") {
            format = value == "1";
        } else if (key == "TAKEN_MS") {
            const auto ms = statedir::parseCounter(value);
            taken = ms.has_value();
            r.takenMs = ms.value_or(0);
        } else if (key == "ADDRESS") {
            address = true;
            r.address = std::string(value);
        } else if (key == "VERSION") {
            r.version = std::string(value);
        }
    }
    // Only the first shortcoming is reported, the format before the others. Empty text skips the
    // loop and ends here as not FORMAT=1.
    if (!format) why = "the record is not FORMAT=1";
    else if (!taken) why = "the record has no TAKEN_MS in milliseconds";
    else if (!address) why = "the record names no ADDRESS";
    else return r;
    return std::nullopt;
}

std::string recordText(const BackupFiles& f) {
    return "FORMAT=1\nTAKEN_MS=" + std::to_string(f.takenMs) + "\nADDRESS=" + f.address +
           "\nSEQ=" + std::to_string(f.seq) + "\nVERSION=" + f.version + "\n";
}

// The pointer leads into `files` and is good only while that vector lives unchanged.
const Secret* fileNamed(const std::vector<tar::File>& files, std::string_view name) {
    for (const tar::File& f : files)
        if (f.name == name) return &f.data;
    return nullptr;
}

}  // namespace

std::string_view reasonCode(BackupReason reason) {
    switch (reason) {
        case BackupReason::NotBackup: return "notbackup";
        case BackupReason::TooLarge: return "toolarge";
        case BackupReason::Unsafe: return "unsafe";
        case BackupReason::Incomplete: return "incomplete";
        case BackupReason::BadFile: return "badfile";
        // readBackup does not give this reason, as it never opens key.json.
        case BackupReason::BadKey: return "badkey";
    }
    return "notbackup";
}

Result<Secret> writeBackup(const BackupFiles& files) {
    // Tar times are in whole seconds, so 1700000000456 becomes 1700000000; the record keeps the
    // milliseconds.
    const std::int64_t mtime = files.takenMs / 1000;
    std::vector<tar::File> entries;
    const auto add = [&](std::string_view name, std::uint32_t mode, std::string_view bytes) {
        entries.push_back(tar::File{std::string(name), mode, mtime, Secret(bytes)});
    };
    add(kKeyJSON, 0600, files.keyJSON.view());
    add(kKeyPass, 0600, files.keyPass.view());
    add(kAddress, 0644, files.address + "\n");
    add(kSeq, 0600, std::to_string(files.seq) + "\n");
    add(kBackupRecord, 0644, recordText(files));
    if (files.configJSON) add(kConfig, 0600, *files.configJSON);
    for (const tar::File& e : entries) {
        // The result is used without a check for the end, so each name added above must also be in
        // kFiles.
        const auto rule = std::find_if(kFiles.begin(), kFiles.end(), [&](const tar::Allowed& a) { return a.name == e.name; });
        // A file of exactly maxSize passes. The reader gets the same table, so an oversized file
        // is reported when the backup is made and not when it is needed.
        if (e.data.size() > rule->maxSize)
            return fail("backup: " + e.name + " is larger than " + std::to_string(rule->maxSize) + " bytes");
    }
    auto plain = tar::write(entries);
    if (!plain) return fail(plain.error());
    // Both sizes are checked, before and after compression, because readBackup applies a limit to
    // each.
    if (plain->size() > kBackupUnpackedLimit) return fail("backup: the archive is larger than its limit");
    auto packed = gzip::compress(plain->bytes());
    if (!packed) return fail(packed.error());
    if (packed->size() > kBackupPackedLimit) return fail("backup: the archive is larger than its limit");
    return packed;
}

std::expected<BackupFiles, BackupRefusal> readBackup(std::span<const std::uint8_t> packed) {
    if (packed.size() > kBackupPackedLimit)
        return refuse(BackupReason::TooLarge, "backup archive too large: more than " +
                                                  std::to_string(kBackupPackedLimit) + " bytes");
    // The packed size says little about the unpacked one, so decompression gets its own limit.
    auto plain = gzip::decompress(packed, kBackupUnpackedLimit);
    if (!plain) return refuse(reasonOf(plain.error().kind), prefixOf(plain.error().kind) + plain.error().text);
    auto entries = tar::read(plain->bytes(), kFiles);
    if (!entries) return refuse(reasonOf(entries.error().kind), prefixOf(entries.error().kind) + entries.error().text);
    // Must run before the contents are read: the lines below dereference fileNamed's result for
    // the required files without a null test.
    for (const tar::Allowed& a : kFiles) {
        if (a.name != kConfig && !fileNamed(*entries, a.name))
            return refuse(BackupReason::Incomplete, "incomplete backup archive: no " + std::string(a.name));
    }

    BackupFiles out;
    // Trims the line feed that writeBackup puts after the address.
    const std::string_view address = utf8::trimSpace(fileNamed(*entries, kAddress)->view());
    if (!sign::isAddressText(address))
        return refuse(BackupReason::BadFile, "damaged backup archive: address.txt holds no address");
    out.address = std::string(address);
    std::string why;
    const auto record = parseRecord(fileNamed(*entries, kBackupRecord)->view(), why);
    if (!record) return refuse(BackupReason::BadFile, "damaged backup archive: " + why);
    // The address stands in the archive twice and both must be the same text, letter case
    // included.
    if (record->address != out.address)
        return refuse(BackupReason::BadFile, "damaged backup archive: the record's ADDRESS " +
                                                 quoteLiteral(record->address) + " is not address.txt's " + out.address);
    out.takenMs = record->takenMs;
    out.version = record->version;
    const auto seq = statedir::parseCounter(utf8::trimSpace(fileNamed(*entries, kSeq)->view()));
    // From here on the refusals carry the address and the time, as both have been read and agree
    // with the record.
    if (!seq)
        return refuse(BackupReason::BadFile,
                      "damaged backup archive: seq is not a number within the 64-bit range", &out);
    out.seq = *seq;
    if (const Secret* cfg = fileNamed(*entries, kConfig)) {
        // Decoding is only a test; the file's own bytes are what is kept.
        if (auto decoded = decodeConfig(cfg->view()); !decoded)
            return refuse(BackupReason::BadFile, "damaged backup archive: config.json: " + decoded.error().text, &out);
        out.configJSON = std::string(cfg->view());
    }
    // Copied out because the entries are destroyed on return.
    out.keyJSON = fileNamed(*entries, kKeyJSON)->copy();
    out.keyPass = fileNamed(*entries, kKeyPass)->copy();
    return out;
}

}  // namespace tarn::agent
