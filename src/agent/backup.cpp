#include "agent/backup.hpp"

#include <cerrno>

#include "agent/backup_archive.hpp"
#include "agent/config_file.hpp"
#include "agent/version.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "keystore/keydir.hpp"
#include "statedir/counter.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

using statedir::File;

Result<BackupTaken> Backup(const statedir::Dir& dir, const std::string& file) {
    // The archive never replaces a file of the state directory (a slip of the hand would
    // overwrite the key itself).
    if (dir.owns(file)) return fail(file + " is a file of the state directory");
    auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    if (!keys) return fail(keys.error().error);
    auto loaded = keystore::Load(dir);  // wiped on every way out
    if (!loaded) return fail(loaded.error());

    BackupFiles f;
    auto keyJSON = dir.readSecret(File::KeyJson);
    if (!keyJSON) return fail(keyJSON.error());
    auto keyPass = dir.readSecret(File::KeyPass);
    if (!keyPass) return fail(keyPass.error());
    f.keyJSON = std::move(*keyJSON);
    f.keyPass = std::move(*keyPass);
    f.address = loaded->address;
    f.seq = statedir::readSeq(dir);
    f.version = std::string(AgentVersion);
    if (auto cfg = dir.read(File::Config)) {
        if (auto decoded = decodeConfig(*cfg); !decoded)
            return fail(Error::wrap(statedir::nameOf(File::Config), decoded.error()));
        f.configJSON = std::move(*cfg);
    } else if (!cfg.error().is(ENOENT)) {
        return fail(cfg.error());
    }
    f.takenMs = nowMillis();
    auto archive = writeBackup(f);
    if (!archive) return fail(archive.error());
    // The archive goes where the admin said, outside the state directory.
    if (Status s = files::atomicWrite(file, archive->view(), 0600); !s) return fail(s.error());
    return BackupTaken{f.address, f.seq, f.takenMs};
}

std::string encodeTaken(const BackupTaken& taken) {
    return "ADDRESS=" + taken.address + "\nSEQ=" + std::to_string(taken.seq) + "\nTAKEN_MS=" +
           std::to_string(taken.takenMs) + "\n";
}

}  // namespace tarn::agent
