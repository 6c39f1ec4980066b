/*
 * Manages the stored key of a state directory: creating, importing and loading it, and destroying
 * the files it was imported from. Generate and Import both prepare the directory, look for
 * key.json and then hand a valid key to writeNew, which encrypts it under a new random passphrase.
 * Load reverses that with the two stored files and derives the address from the decrypted key, not
 * from address.txt. Import shreds its sources only after writeNew has succeeded, so an earlier
 * failure leaves them in place.
 */
#include "keystore/keydir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "keystore/keystore.hpp"
#include "sign/address.hpp"

namespace tarn::keystore {

namespace {

using statedir::File;

Status writeZeros(int fd, std::uint64_t count, const std::string& path) {
    static const std::array<char, 4096> zeros{};
    while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        const ssize_t n = ::write(fd, zeros.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::sys("write", path, errno));
        }
        // A write may take fewer bytes than asked, so only those really taken are subtracted and
        // the loop goes on with the rest.
        count -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// 64 lower-case hex digits of 32 fresh random bytes, then "\n": key.pass exactly.
Result<Secret> newPassFile() {
    auto random = randomBytes(32);
    if (!random) return fail(random.error());
    Secret out = hex::encodeSecret(random->bytes());
    out.append("\n");
    return out;
}

std::unexpected<Error> notHexKey() { return fail("key file is not a 32-byte hex private key"); }

}  // namespace

bool exists(const statedir::Dir& dir) { return dir.has(File::KeyJson); }

Status prepare(const statedir::Dir& dir) {
    if (Status made = dir.create(); !made) return made;
    return dir.makePrivate();
}

Result<LoadedKey> Load(const statedir::Dir& dir) {
    auto document = dir.readSecret(File::KeyJson);
    if (!document) {
        // Only a missing key.json means there is no keystore; a missing key.pass beside it is
        // reported as the read error it is.
        if (document.error().is(ENOENT)) return fail("keystore not found");
        return fail(document.error());
    }
    auto pass = dir.readSecret(File::KeyPass);
    if (!pass) return fail(pass.error());
    // Trimming drops the line feed that newPassFile appends, which is not part of the passphrase.
    auto key = Decrypt(document->view(), utf8::trimSpace(pass->view()));
    if (!key) return fail(key.error());
    LoadedKey loaded{std::move(*key), {}};
    loaded.address = sign::AddressOfKey(loaded.key);
    return loaded;
}

Result<std::string> readAddress(const statedir::Dir& dir) {
    auto loaded = Load(dir);
    if (!loaded) return fail(loaded.error());
    return std::move(loaded->address);
}

Result<std::string> Address(const statedir::Dir& dir) { return readAddress(dir); }

Result<std::string> writeNew(const statedir::KeyLock& keys, const sign::PrivateKey& key) {
    const statedir::Dir& dir = keys.dir();
    auto passFile = newPassFile();
    if (!passFile) return fail(passFile.error());
    // The first 64 characters are the hex digits without the line feed. Load trims the file to the
    // same text; encrypting with all 65 would make the key impossible to unlock.
    auto document = Encrypt(key.bytes, passFile->view().substr(0, 64));
    if (!document) return fail(document.error());
    const std::string address = sign::AddressOfKey(key);
    // A run that stops between the two key writes leaves key.pass without key.json. exists() then
    // still says no, and the next Generate or Import writes a new pair.
    if (Status s = dir.write(File::KeyPass, passFile->view()); !s) return fail(s.error());
    passFile->wipe();
    if (Status s = dir.write(File::KeyJson, *document); !s) return fail(s.error());
    if (Status s = dir.write(File::AddressTxt, address + "\n"); !s) return fail(s.error());
    return address;
}

Result<std::string> Generate(const statedir::KeyLock& keys) {
    if (Status s = prepare(keys.dir()); !s) return fail(s.error());
    // An existing key is really decrypted here, so one that cannot be unlocked gives an error and
    // is not replaced by a new key.
    if (exists(keys.dir())) return readAddress(keys.dir());
    sign::PrivateKey key;
    do {
        auto random = randomBytes(32);
        if (!random) return fail(random.error());
        key.bytes = std::move(*random);
    } while (!sign::ValidKey(key));
    return writeNew(keys, key);
}

Result<sign::PrivateKey> privFromHex(std::string_view text) {
    std::string_view s = utf8::trimSpace(text);
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!s.empty() && quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && quote(s.back())) s.remove_suffix(1);
    // Order matters: "0x0X" plus 64 digits loses both prefixes, but "0X0x" plus 64 digits loses
    // only the first, is then 66 long and is refused.
    if (s.starts_with("0x")) s.remove_prefix(2);
    if (s.starts_with("0X")) s.remove_prefix(2);
    if (s.size() != 64) return notHexKey();
    auto bytes = hex::decodeSecret(s);
    if (!bytes) return notHexKey();
    sign::PrivateKey key{std::move(*bytes)};
    // Zero, and values of the group order or more, are not keys.
    if (!sign::ValidKey(key)) return notHexKey();
    return key;
}

Result<std::string> Import(const statedir::KeyLock& keys, const std::string& keyFile, const std::string& passFile) {
    if (Status s = prepare(keys.dir()); !s) return fail(s.error());
    // Checked before the sources are opened, so a refused import neither reads nor shreds them.
    if (exists(keys.dir())) return fail("keystore already exists");
    auto raw = files::readSecretFile(keyFile);
    if (!raw) return fail(raw.error());
    const std::string_view text = utf8::trimSpace(raw->view());
    sign::PrivateKey key;
    if (!text.empty() && text.front() == '{') {
        if (passFile.empty()) return fail("json keystore needs --pass-file");
        auto pass = files::readSecretFile(passFile);
        if (!pass) return fail(pass.error());
        auto decrypted = Decrypt(text, utf8::trimSpace(pass->view()));
        if (!decrypted) return fail(decrypted.error());
        key = std::move(*decrypted);
    } else {
        auto parsed = privFromHex(raw->view());
        if (!parsed) return fail(parsed.error());
        key = std::move(*parsed);
    }
    raw->wipe();

    auto written = writeNew(keys, key);
    if (!written) return fail(written.error());
    const std::string address = std::move(*written);
    key.bytes.wipe();

    // The key is stored by now, so a failure from here on names the address to show that the
    // import itself took effect.
    if (Status s = shred(keyFile); !s)
        return fail(Error::withCause("imported " + address + " but the source file was not removed: " + s.error().text,
                                     s.error()));
    if (!passFile.empty()) {
        if (Status s = shred(passFile); !s)
            return fail(Error::withCause(
                "imported " + address + " but the passphrase file was not removed: " + s.error().text, s.error()));
    }
    return address;
}

Status shred(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::sys("stat", path, errno));
    }
    // Without O_TRUNC the file keeps its length and the zeros go over the old contents. stat and
    // open follow a symbolic link but unlink does not, so for a link the target is zeroed and only
    // the link is removed.
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (!fd) return fail(Error::sys("open", path, errno));
    Status wrote = writeZeros(fd.get(), static_cast<std::uint64_t>(st.st_size), path);
    Status synced;
    if (::fsync(fd.get()) != 0) synced = fail(Error::sys("sync", path, errno));
    Status closed;
    if (fd.reset() != 0) closed = fail(Error::sys("close", path, errno));
    // The descriptor is closed even after a failed write or sync, then the earliest error wins.
    // Unlinking is reached only when all three steps succeeded, so a file that may still hold its
    // contents keeps its name.
    for (Status* s : {&wrote, &synced, &closed})
        if (!*s) return *s;
    if (::unlink(path.c_str()) != 0) return fail(Error::sys("remove", path, errno));
    return {};
}

}  // namespace tarn::keystore
