#include "agent/restore.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent/backup.hpp"
#include "agent/config_file.hpp"
#include "agent/key_lock.hpp"
#include "agent/restore_journal.hpp"
#include "agent/seq.hpp"
#include "base/files.hpp"
#include "keystore/keydir.hpp"

namespace tarn::agent {

namespace {

// The present identity's files that a replacing restore keeps a copy of.
const std::vector<std::string> kKeptFiles{"key.json", "key.pass", "address.txt", "seq", "config.json", "state.json"};

// replaced-YYYYmmdd-HHMMSS-PID, local time.
std::string replacedName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return "replaced-" + std::string(stamp) + "-" + std::to_string(::getpid());
}

RestoreReport refused(const BackupRefusal& why) {
    RestoreReport r;
    r.result = "refused";
    r.reason = std::string(reasonCode(why.reason));
    r.address = why.address;
    r.takenMs = why.takenMs;
    r.error = why.text;
    return r;
}

RestoreReport failed(RestoreReport r, std::string text) {
    r.result = "failed";
    r.reason = "local";
    r.seq.reset();
    r.present.clear();
    r.replaced.clear();
    r.label.reset();
    r.error = std::move(text);
    return r;
}

}  // namespace

RestoreReport Restore(const std::string& dir, const std::string& file, bool replace) {
    RestoreReport r;
    const std::string unchanged = "; the state directory was not changed";
    auto packed = files::readSecretPrefix(file, kBackupPackedLimit);
    if (!packed) return failed(r, packed.error().text + unchanged);
    auto contents = readBackup(packed->bytes());
    if (!contents) return refused(contents.error());
    auto key = unlockBackup(*contents);
    if (!key) return refused(key.error());
    r.address = key->address;
    r.takenMs = contents->takenMs;

    if (Status s = keystore::prepare(dir); !s) return failed(r, s.error().text + unchanged);
    auto lock = LockKeys(dir, files::LockMode::Exclusive, WithoutLock::Fail);
    if (!lock) return failed(r, lock.error().text + unchanged);

    // The present identity is the one its key unlocks to, whatever address.txt says.
    std::string present;
    if (keystore::exists(dir)) {
        auto loaded = keystore::Load(dir);
        present = loaded ? loaded->address : "unknown";
    }
    const bool changes = present != key->address;
    if (!present.empty() && changes && !replace) {
        r.result = "confirm";
        r.reason = "another-identity";
        r.seq = contents->seq;
        r.present = present;
        r.error = "the state directory holds " +
                  (present == "unknown" ? std::string("an identity whose key does not unlock") : "the identity " + present) +
                  "; restore with --replace to replace it";
        return r;
    }

    // The label and the ledger URL move with the key; the beacon and the public status path
    // stay as they are here (an archive must not aim the status copy anywhere).
    auto presentCfg = LoadConfig(dir);
    const Config before = presentCfg ? *presentCfg : defaultConfig();
    auto archived = contents->configJSON ? decodeConfig(*contents->configJSON) : Result<Config>(defaultConfig());
    if (!archived) return failed(r, archived.error().text + unchanged);  // checked in readBackup already
    Config cfg = before;
    cfg.label = archived->label;
    cfg.api = archived->api;
    cfg = sanitize(std::move(cfg));

    std::int64_t seq = contents->seq;
    {
        auto held = lockSeq(dir);
        if (!held) return failed(r, held.error().text + unchanged);
        seq = std::max(seq, readSeq(dir));
    }

    RestorePlan plan;
    if (changes && !present.empty()) {
        plan.keep = replacedName();
        plan.keepNames = kKeptFiles;
        if (files::exists(files::join(dir, plan.keep)))
            return failed(r, files::join(dir, plan.keep) + " already exists" + unchanged);
    }
    plan.files.push_back({"key.json", 0600, contents->keyJSON.copy()});
    plan.files.push_back({"key.pass", 0600, contents->keyPass.copy()});
    plan.files.push_back({"address.txt", 0644, Secret(key->address + "\n")});
    plan.files.push_back({"config.json", 0600, Secret(encodeConfig(cfg))});
    plan.seq = seq;
    if (changes) plan.removals = statusFilesOf(before);

    bool committed = false;
    if (Status s = applyRestore(dir, plan, committed); !s)
        return failed(r, s.error().text + (committed ? "; the next command that opens the state directory completes the restore"
                                                     : unchanged));
    r.result = "restored";
    r.seq = seq;
    if (changes && !present.empty()) {
        r.present = present;
        r.replaced = files::join(dir, plan.keep);
    }
    r.label = cfg.label;
    return r;
}

std::string encodeRestoreReport(const RestoreReport& report) {
    std::string out;
    const auto line = [&](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("RESULT", report.result);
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
