/*
 * Brings an identity back from a backup archive and reports the outcome as KEY=value lines.
 * Restore first proves the archive in memory, down to unlocking its key, then takes the key
 * directory's lock and compares the archived identity with the present one. What it finds there
 * decides between asking for confirmation, reporting what would happen, and building a plan that
 * applyRestore carries out. The lock is held from that comparison until Restore returns, so the
 * identity that was judged is the one the plan acts on.
 */
#include "agent/restore.hpp"

#include <algorithm>

#include "agent/config_file.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "keystore/keystore.hpp"
#include "sign/address.hpp"
#include "statedir/counter.hpp"
#include "statedir/journal.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

using statedir::File;

// The identity the directory holds before the restore.
struct Present {
    // Unknown means a key is there but does not load; it is kept apart from None because there is
    // still something to lose by overwriting it.
    enum class Kind { None, Unknown, Known };
    Kind kind = Kind::None;
    std::string address;  // Known: the address its key unlocks to

    // As the report names it: the address, "unknown", or "" for none.
    std::string text() const { return kind == Kind::Known ? address : kind == Kind::Unknown ? "unknown" : ""; }
};

// The present identity is the one its key unlocks to, whatever address.txt says.
Present presentIdentity(const statedir::KeyLock& keys) {
    // Existence is asked first, since a failed load alone could not tell a missing key from one
    // that does not unlock.
    if (!keystore::exists(keys.dir())) return {};
    auto loaded = keystore::Load(keys.dir());
    if (!loaded) return {Present::Kind::Unknown, {}};
    return {Present::Kind::Known, loaded->address};
}

// The address and time come from the refusal, so the report names the archive as far as it was
// read.
RestoreReport refused(const BackupRefusal& why) {
    RestoreReport r;
    r.result = RestoreResult::Refused;
    r.reason = std::string(reasonCode(why.reason));
    r.address = why.address;
    r.takenMs = why.takenMs;
    r.error = why.text;
    return r;
}

// Takes a report that may be partly filled and clears what would describe a finished or pending
// restore. The archive's address and time stay, as they hold whatever went wrong here.
RestoreReport failed(RestoreReport r, std::string text) {
    r.result = RestoreResult::Failed;
    r.reason = "local";
    r.seq.reset();
    r.present.clear();
    r.replaced.clear();
    r.label.reset();
    r.error = std::move(text);
    return r;
}

}  // namespace

std::string_view resultWord(RestoreResult result) {
    switch (result) {
        case RestoreResult::Restored: return "restored";
        case RestoreResult::Ready: return "ready";
        case RestoreResult::Confirm: return "confirm";
        case RestoreResult::Refused: return "refused";
        case RestoreResult::Failed: return "failed";
    }
    // Reached just for a value outside the enumeration; the switch has no default, which lets the
    // compiler warn about a result added without a word.
    return "failed";
}

std::expected<keystore::LoadedKey, BackupRefusal> unlockBackup(const BackupFiles& files) {
    const auto badKey = [&](std::string text) {
        return std::unexpected(BackupRefusal{BackupReason::BadKey, std::move(text), files.address, files.takenMs});
    };
    // The passphrase is trimmed, so a newline at the end of key.pass does not count as part of it.
    auto key = keystore::Decrypt(files.keyJSON.view(), utf8::trimSpace(files.keyPass.view()));
    if (!key) return badKey("backup key: " + key.error().text);
    keystore::LoadedKey loaded{std::move(*key), {}};
    // Derived from loaded.key because the decrypted key was moved there the line before. Callers
    // get this address, not the text of address.txt.
    loaded.address = sign::AddressOfKey(loaded.key);
    if (utf8::asciiLower(loaded.address) != utf8::asciiLower(files.address))
        return badKey("backup key is " + loaded.address + ", address.txt says " + files.address);
    return loaded;
}

RestoreReport Restore(const statedir::Dir& dir, const std::string& file, bool replace, bool check) {
    RestoreReport r;
    // Ends the error of each failure before the commit, so whoever reads it knows the present
    // identity is intact.
    const std::string unchanged = "; the state directory was not changed";
    auto packed = files::readSecretPrefix(file, kBackupPackedLimit);
    if (!packed) return failed(r, packed.error().text + unchanged);
    auto contents = readBackup(packed->bytes());
    if (!contents) return refused(contents.error());
    auto key = unlockBackup(*contents);
    if (!key) return refused(key.error());
    r.address = key->address;
    r.takenMs = contents->takenMs;

    // A check must leave no trace, so the directory is prepared just for a real restore, and
    // before the lock in it is taken.
    if (!check) {
        if (Status s = keystore::prepare(dir); !s) return failed(r, s.error().text + unchanged);
    }
    auto lock = check ? statedir::lockKeys(dir, statedir::LockMode::Shared, statedir::WithoutLock::ReadOnly)
                      : statedir::lockKeys(dir, statedir::LockMode::Exclusive, statedir::WithoutLock::Fail);
    if (!lock) return failed(r, lock.error().error.text + unchanged);

    const Present present = presentIdentity(*lock);
    // No key, an unknown key and a different address all count as a change. Only a change that has
    // something to overwrite is a replacement: an empty directory gives changes without replaces,
    // and restoring the same address gives neither.
    const bool changes = present.kind != Present::Kind::Known || present.address != key->address;
    const bool replaces = changes && present.kind != Present::Kind::None;
    // Comes before the check is answered, so a check without replace reports the same need for
    // confirmation. The counter given here is the archive's own, not yet compared with the present
    // one.
    if (replaces && !replace) {
        r.result = RestoreResult::Confirm;
        r.reason = "another-identity";
        r.seq = contents->seq;
        r.present = present.text();
        r.error = "the state directory holds " +
                  (present.kind == Present::Kind::Unknown ? std::string("an identity whose key does not unlock")
                                                          : "the identity " + present.address) +
                  "; restore with --replace to replace it";
        return r;
    }

    // The label and the ledger URL move with the key; the beacon and the public status path
    // stay as they are here (an archive must not aim the status copy anywhere).
    auto presentCfg = LoadConfig(dir);
    // A present configuration that cannot be loaded does not stop the restore; the defaults stand
    // in for it, as they do for an archive without config.json.
    const Config before = presentCfg ? *presentCfg : defaultConfig();
    auto archived = contents->configJSON ? decodeConfig(*contents->configJSON) : Result<Config>(defaultConfig());
    if (!archived) return failed(r, archived.error().text + unchanged);  // checked in readBackup already
    Config cfg = before;
    cfg.label = archived->label;
    cfg.api = archived->api;
    // Runs on the merged configuration, so the label reported later is the one written, not the
    // raw one from the archive.
    cfg = sanitize(std::move(cfg));

    std::int64_t seq = contents->seq;
    if (check) {
        r.result = RestoreResult::Ready;
        // The counter must not go back: an archive at 40 over a directory at 55 gives 55.
        r.seq = std::max(seq, statedir::readSeq(dir));
        if (replaces) r.present = present.text();
        r.label = cfg.label;
        return r;
    }
    {
        // The counter's lock covers just this reading and is released at the end of the block,
        // before the plan is applied.
        auto held = statedir::lockSeq(dir);
        if (!held) return failed(r, held.error().error.text + unchanged);
        seq = std::max(seq, statedir::readSeq(dir));
    }

    statedir::RestorePlan plan;
    if (replaces) {
        plan.keep = statedir::replacedName();
        // A copy under this name would mix two identities' files, so the restore stops while
        // nothing has been changed.
        if (dir.hasReplaced(plan.keep))
            return failed(r, dir.pathOfReplaced(plan.keep) + " already exists" + unchanged);
    }
    plan.files.push_back({File::KeyJson, contents->keyJSON.copy()});
    plan.files.push_back({File::KeyPass, contents->keyPass.copy()});
    plan.files.push_back({File::AddressTxt, Secret(key->address + "\n")});
    plan.files.push_back({File::Config, Secret(encodeConfig(cfg))});
    plan.seq = seq;
    // Depends on changes, not replaces: status files left in a directory without a key go too. The
    // path is that of the configuration in force before the restore, where the old copies were
    // written.
    if (changes) plan.removals = statedir::statusFilesOf(before.publicStatus);

    // Set by applyRestore; on an error it tells whether the old state still stands or the restore
    // will be finished later.
    bool committed = false;
    if (Status s = statedir::applyRestore(*lock, plan, committed); !s)
        return failed(r, s.error().text + (committed ? "; the next command that opens the state directory completes the restore"
                                                     : unchanged));
    r.result = RestoreResult::Restored;
    r.seq = seq;
    // Without a replacement both fields stay empty, and the encoded report leaves out their lines.
    if (replaces) {
        r.present = present.text();
        r.replaced = dir.pathOfReplaced(plan.keep);
    }
    r.label = cfg.label;
    return r;
}

std::string encodeRestoreReport(const RestoreReport& report) {
    std::string out;
    const auto line = [&](std::string_view key, const std::string& value) {
        // Drops the whole line, so an empty label looks the same as no label, while a counter of 0
        // is still printed as SEQ=0.
        if (value.empty()) return;
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("RESULT", std::string(resultWord(report.result)));
    line("REASON", report.reason);
    line("ADDRESS", report.address);
    if (report.takenMs) line("TAKEN_MS", std::to_string(*report.takenMs));
    if (report.seq) line("SEQ", std::to_string(*report.seq));
    line("PRESENT", report.present);
    line("REPLACED", report.replaced);
    if (report.label) line("LABEL", *report.label);
    return out;
}

}  // namespace tarn::agent
