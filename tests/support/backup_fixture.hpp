#pragma once
// For the backup and restore tests: identities with light keys (from tests/fixtures/keystore),
// state directories made of them, backup archives put together entry by entry, and snapshots of
// directory trees. Header-only; needs the process helpers and base's gzip.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/gzip.hpp"
#include "support/process.hpp"
#include "support/tar_entries.hpp"

namespace tarn::test {

struct Identity {
    std::string keyJSON;
    std::string keyPass;
    std::string address;
};

inline Identity fixtureIdentity(const std::string& name) {
    const std::string base = sourcePath("tests/fixtures/keystore/" + name);
    std::string address = readFile(base + ".address");
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    return Identity{readFile(base + ".json"), readFile(base + ".pass"), address};
}

// Two identities whose keys unlock in milliseconds (scrypt n = 1024; PBKDF2 with 10240 rounds).
inline const Identity& identityA() {
    static const Identity id = fixtureIdentity("ethers_scrypt_n1024");
    return id;
}
inline const Identity& identityB() {
    static const Identity id = fixtureIdentity("pbkdf2_sha256");
    return id;
}

// A state directory holding `id` as the agent keeps it (key.lock included), its counter at
// `seq`, and config.json when given.
inline void makeState(const std::string& dir, const Identity& id, const std::string& seq = "41\n",
                      const std::optional<std::string>& config = std::nullopt) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    writeFile(dir + "/key.json", id.keyJSON, 0600);
    writeFile(dir + "/key.pass", id.keyPass, 0600);
    writeFile(dir + "/address.txt", id.address + "\n", 0644);
    writeFile(dir + "/seq", seq, 0600);
    writeFile(dir + "/key.lock", "", 0600);
    if (config) writeFile(dir + "/config.json", *config, 0600);
}

// An archive's entries, in the order the backup writes them.
struct Member {
    std::string name;
    std::string data;
};

inline std::string recordOf(const std::string& address, const std::string& taken = "1700000000000",
                            const std::string& seq = "41") {
    return "FORMAT=1\nTAKEN_MS=" + taken + "\nADDRESS=" + address + "\nSEQ=" + seq + "\nVERSION=1.0.0\n";
}

inline std::vector<Member> backupOf(const Identity& id, const std::string& seq = "41\n",
                                    const std::optional<std::string>& config = std::nullopt) {
    std::vector<Member> m{{"key.json", id.keyJSON},
                          {"key.pass", id.keyPass},
                          {"address.txt", id.address + "\n"},
                          {"seq", seq},
                          {"tarnledger-backup.txt", recordOf(id.address)}};
    if (config) m.push_back({"config.json", *config});
    return m;
}

inline std::vector<Member> without(std::vector<Member> members, const std::string& name) {
    std::erase_if(members, [&](const Member& m) { return m.name == name; });
    return members;
}

inline std::vector<Member> replaced(std::vector<Member> members, const std::string& name, const std::string& data) {
    for (Member& m : members)
        if (m.name == name) m.data = data;
    return members;
}

inline std::string tarOf(const std::vector<Member>& members) {
    std::string out;
    for (const Member& m : members) out += tarEntry(m.name, m.data);
    return out + kTarEnd;
}

inline std::string gzipOf(const std::string& plain) {
    auto packed = gzip::compress({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    if (!packed) throw std::runtime_error(packed.error().text);
    return std::string(packed->view());
}

inline std::string archiveOf(const std::vector<Member>& members) { return gzipOf(tarOf(members)); }

// Every entry under root (relative path -> kind, permission bits and content or link target),
// so that two snapshots are equal exactly when nothing was changed, added or removed.
using Tree = std::map<std::string, std::string>;
inline Tree treeOf(const std::string& root) {
    Tree out;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) what += " " + readFile(it->path());
        if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(it->path(), ec).string();
        out[std::filesystem::relative(it->path(), root, ec).string()] = what;
    }
    return out;
}

// The address a command printed, without its line feed.
inline std::string firstLine(const std::string& out) { return out.substr(0, out.find('\n')); }

}  // namespace tarn::test
