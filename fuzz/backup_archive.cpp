// Backup archives: the reader (readBackup, over gzip and tar) and restore from the same bytes.
// The first input byte chooses what the rest is: even, a tar stream that the target packs with
// gzip first (so that mutations reach the tar headers and the files); odd, the archive as stored.
//   - reading is deterministic; a refusal has a reason other than badkey and a text;
//   - what the reader accepts is what our writer could have made from a valid directory: its
//     files written again by writeBackup read back the same, within every limit; the tar layer
//     alone likewise (tar::write of what tar::read accepted reads back the same files);
//   - restore from the bytes (--replace) into a state directory holding an identity writes
//     nothing outside that directory, leaves no staging, and changes nothing when it does not
//     restore; a restore that succeeds leaves only the files of a state directory, and for
//     another identity the copy of the one it replaced (whose state.json goes).
// So that one input stays fast, archives whose key derivation would cost more than a small
// bound are read but not restored.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "agent/backup_archive.hpp"
#include "agent/restore.hpp"
#include "base/files.hpp"
#include "base/gzip.hpp"
#include "base/tar.hpp"
#include "check.hpp"
#include "keystore/keystore.hpp"
#include "keystore/read_model.hpp"
#include "sign/address.hpp"

namespace {

namespace agent = tarn::agent;
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxScryptWork = 1u << 13;  // n * r * p
constexpr std::int32_t kMaxRounds = 1 << 14;        // PBKDF2 c

// The identity already in the state directory: a keystore document of the smallest scrypt cost
// under the keystore targets' passphrase (fuzz/corpus/keystore_decrypt/scrypt_n2.json).
constexpr std::string_view kPresentPassphrase = "fuzz passphrase \xE2\x9C\x93";
constexpr std::string_view kPresentKey =
    R"({"address":"","crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"29bf2e282c069a718e1a323290c0d4ee"},)"
    R"("ciphertext":"6fdab5761c3e0d14c8d95255d81de47ec40b59582edc7ebdda867a99cd2bd795","kdf":"scrypt",)"
    R"("kdfparams":{"dklen":32,"n":2,"p":1,"r":1,"salt":"636327de4bc14079ae5cfe6f82a44504b5c070f8392b2a24a3b816ded838118e"},)"
    R"("mac":"ed1d11e912db2e3232893ffdf7b688ab35c1e99dbf2e8c2a0aa1e713d745a9e2"},)"
    R"("id":"00000000-0000-4000-8000-000000000000","version":3})";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool cheap(std::string_view keyJSON) {
    const auto doc = tarn::keystore::readDocument(keyJSON);
    if (!doc || !doc->crypto.kdfParams) return true;
    const auto& p = *doc->crypto.kdfParams;
    if (doc->crypto.kdf == "pbkdf2") return p.c <= kMaxRounds;
    if (doc->crypto.kdf != "scrypt" || p.n < 2 || p.r < 1 || p.p < 1) return true;
    const unsigned __int128 work = static_cast<unsigned __int128>(p.n) * static_cast<unsigned>(p.r) * static_cast<unsigned>(p.p);
    return work <= kMaxScryptWork;
}

std::string describe(const agent::BackupFiles& f) {
    return "address=" + f.address + " seq=" + std::to_string(f.seq) + " taken=" + std::to_string(f.takenMs) +
           " version=" + f.version + " config=" + f.configJSON.value_or("(none)");
}

bool same(const agent::BackupFiles& a, const agent::BackupFiles& b) {
    return a.keyJSON.view() == b.keyJSON.view() && a.keyPass.view() == b.keyPass.view() && a.address == b.address &&
           a.seq == b.seq && a.takenMs == b.takenMs && a.version == b.version && a.configJSON == b.configJSON;
}

// Every entry under root, with its content, links not followed.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            auto bytes = tarn::files::readFile(it->path());
            what += " " + bytes.value_or("?");
        }
        out[fs::relative(it->path(), root, ec).string()] = what;
    }
    return out;
}

// The identity in the sandbox's state directory, and something beside it.
struct Sandbox {
    std::string root, state, archive;
    std::map<std::string, std::string> before;
};

Sandbox& sandbox() {
    static Sandbox box = [] {
        Sandbox b;
        b.root = tarn::fuzz::scratchSub("sandbox");
        b.state = b.root + "/state";
        b.archive = tarn::fuzz::scratchSub("upload") + "/archive.tar.gz";
        tarn::fuzz::writeInput(b.root + "/neighbour", "beside the state directory\n");
        return b;
    }();
    return box;
}

std::string presentAddress;

void resetState() {
    Sandbox& b = sandbox();
    std::error_code ec;
    fs::remove_all(b.state, ec);
    fs::create_directories(b.state);
    ::chmod(b.state.c_str(), 0700);
    tarn::fuzz::writeInput(b.state + "/key.json", kPresentKey);
    tarn::fuzz::writeInput(b.state + "/key.pass", std::string(kPresentPassphrase) + "\n");
    tarn::fuzz::writeInput(b.state + "/address.txt", presentAddress + "\n");
    tarn::fuzz::writeInput(b.state + "/seq", "41\n");
    tarn::fuzz::writeInput(b.state + "/state.json", "{\"registered\":true}\n");
    tarn::fuzz::writeInput(b.state + "/key.lock", "");
    tarn::fuzz::writeInput(b.state + "/seq.lock", "");
    b.before = tree(b.root);
}

void checkRestore(const std::string& archive, bool accepted) {
    Sandbox& b = sandbox();
    // A restore that did not restore left the directory as it was (checked below).
    static bool fresh = false;
    if (!fresh) resetState();
    fresh = true;
    tarn::fuzz::writeInput(b.archive, archive);
    const agent::RestoreReport r = agent::Restore(tarn::statedir::Dir(b.state), b.archive, true);
    const auto after = tree(b.root);
    FUZZ_CHECK(!tarn::files::exists(b.state + "/.restore"), "a staging left behind");
    using agent::RestoreResult;
    if (r.result != RestoreResult::Restored) {
        FUZZ_CHECK(r.result == RestoreResult::Refused || r.result == RestoreResult::Failed,
                   std::string(agent::resultWord(r.result)));
        FUZZ_CHECK(!accepted || r.result == RestoreResult::Failed || r.reason == "badkey", r.reason + " " + r.error);
        FUZZ_CHECK(after == b.before, "a restore that did not restore changed the directory: " + r.error);
        return;
    }
    FUZZ_CHECK(accepted, "restored what the reader refuses");
    fresh = false;
    // The same identity keeps its state; another one replaces it and the state goes.
    const bool same = r.address == presentAddress;
    FUZZ_CHECK(same == r.present.empty() && same == r.replaced.empty(), r.present + " " + r.replaced);
    FUZZ_CHECK(same == tarn::files::exists(b.state + "/state.json"), r.address);
    static const std::set<std::string> allowed{"key.json", "key.pass", "address.txt", "seq", "config.json",
                                               "key.lock", "seq.lock"};
    for (const auto& [path, what] : after) {
        if (path == "neighbour" || path == "state") {
            FUZZ_CHECK(what == b.before.at(path) || path == "state", path);
            continue;
        }
        FUZZ_CHECK(path.starts_with("state/"), "written outside the state directory: " + path);
        const std::string inside = path.substr(6);
        const auto slash = inside.find('/');
        if (slash == std::string::npos) {
            FUZZ_CHECK(allowed.count(inside) || inside.starts_with("replaced-") || (same && inside == "state.json"),
                       "an unexpected file: " + path);
        } else {
            FUZZ_CHECK(inside.starts_with("replaced-") && inside.find('/', slash + 1) == std::string::npos, path);
        }
    }
    auto address = tarn::files::readFile(b.state + "/address.txt");
    FUZZ_CHECK(address && *address == r.address + "\n", r.address);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto key = tarn::keystore::Decrypt(kPresentKey, kPresentPassphrase);
    FUZZ_CHECK(key.has_value(), "the present identity's key does not unlock");
    presentAddress = tarn::sign::AddressOfKey(*key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string archive;
    if (data[0] % 2 == 0) {
        if (rest.size() > agent::kBackupUnpackedLimit + 1) return -1;
        auto packed = tarn::gzip::compress(bytesOf(rest));
        FUZZ_CHECK(packed.has_value(), "gzip::compress");
        archive = std::string(packed->view());
        // The tar layer: what it accepts, written again, reads back the same.
        static constexpr tarn::tar::Allowed kAny[] = {{"key.json", 16384}, {"key.pass", 1024}, {"address.txt", 1024},
                                                      {"seq", 1024}, {"tarnledger-backup.txt", 1024}, {"config.json", 16384}};
        if (auto files = tarn::tar::read(bytesOf(rest), kAny)) {
            std::set<std::string> names;
            for (const auto& f : *files) {
                FUZZ_CHECK(tarn::tar::plainName(f.name) && names.insert(f.name).second, f.name);
                FUZZ_CHECK(f.mode <= 07777 && f.mtime >= 0, f.name);
            }
            auto again = tarn::tar::write(*files);
            FUZZ_CHECK(again.has_value(), again.error().what());
            auto back = tarn::tar::read(again->bytes(), kAny);
            FUZZ_CHECK(back.has_value(), back.error().text);
            FUZZ_CHECK(back->size() == files->size(), "a different number of files");
            for (std::size_t i = 0; i < files->size(); ++i) {
                const auto& x = (*files)[i];
                const auto& y = (*back)[i];
                FUZZ_CHECK(x.name == y.name && x.mode == y.mode && x.mtime == y.mtime && x.data.view() == y.data.view(),
                           x.name);
            }
        }
    } else {
        archive = std::string(rest);
    }

    auto read = agent::readBackup(bytesOf(archive));
    auto again = agent::readBackup(bytesOf(archive));
    FUZZ_CHECK(read.has_value() == again.has_value(), "reading twice gave different answers");
    if (!read) {
        FUZZ_CHECK(read.error().reason != agent::BackupReason::BadKey, read.error().text);
        FUZZ_CHECK(!read.error().text.empty() && read.error().text.find('\n') == std::string::npos, read.error().text);
        FUZZ_CHECK(read.error().reason == again.error().reason && read.error().text == again.error().text,
                   read.error().text);
        checkRestore(archive, false);
        return 0;
    }
    FUZZ_CHECK(same(*read, *again), describe(*read));
    FUZZ_CHECK(read->keyJSON.size() <= agent::kBackupLargeFileLimit && read->keyPass.size() <= agent::kBackupFileLimit,
               describe(*read));
    FUZZ_CHECK(!read->configJSON || read->configJSON->size() <= agent::kBackupLargeFileLimit, describe(*read));
    FUZZ_CHECK(read->address.size() == 42 && read->seq >= 0 && read->takenMs >= 0, describe(*read));

    // What our writer makes of it reads back as the same files.
    auto written = agent::writeBackup(*read);
    if (!written) {
        // Only a record VERSION that takes the record beyond its limit can keep the writer from it.
        FUZZ_CHECK(written.error().what() == "backup: tarnledger-backup.txt is larger than 1024 bytes", written.error().what());
    } else {
        auto back = agent::readBackup(written->bytes());
        FUZZ_CHECK(back.has_value(), back.error().text);
        FUZZ_CHECK(same(*back, *read), describe(*read) + " | " + describe(*back));
    }
    if (cheap(read->keyJSON.view())) checkRestore(archive, true);
    return 0;
}
