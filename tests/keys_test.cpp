// The key commands (init, import, address) run as the real binary on real directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tarn::test {
namespace {

// A throwaway key and its address.
const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kKeyAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const std::string kNotHex = "key file is not a 32-byte hex private key\n";

std::string fixture(const std::string& name) { return readFile(sourcePath("tests/fixtures/keystore/" + name)); }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// What a run may change about a file: its bytes, and the file itself.
using FileState = std::tuple<std::string, ino_t, long long, mode_t>;
std::map<std::string, FileState> keyFiles(const std::string& dir) {
    std::map<std::string, FileState> out;
    for (const char* name : {"key.json", "key.pass", "address.txt"}) {
        struct stat st {};
        ::stat((dir + "/" + name).c_str(), &st);
        out[name] = {readFile(dir + "/" + name), st.st_ino,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_mode & 07777};
    }
    return out;
}

TEST(InitCommand, CreatesTheDirectoryAndTheThreeKeyFiles) {
    ScratchDir tmp;
    const std::string dir = tmp / "flash/tarn_ledger";
    Options strictMask;
    strictMask.umask = 0077;
    const Outcome first = tarn({"init", "--dir", dir}, strictMask);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("0x[0-9a-fA-F]{40}\n"))) << first.out;
    EXPECT_EQ(fileMode(dir), 0700u);

    const auto files = keyFiles(dir);
    const auto& [json, jsonIno, jsonTime, jsonMode] = files.at("key.json");
    EXPECT_EQ(json.size(), 489u);
    EXPECT_EQ(json.back(), '}');
    EXPECT_EQ(jsonMode, 0600u);
    EXPECT_TRUE(std::regex_match(std::get<0>(files.at("key.pass")), std::regex("[0-9a-f]{64}\n")));
    EXPECT_EQ(std::get<3>(files.at("key.pass")), 0600u);
    EXPECT_EQ(std::get<0>(files.at("address.txt")), first.out);
    EXPECT_EQ(std::get<3>(files.at("address.txt")), 0644u);
    EXPECT_FALSE(fileExists(dir + "/key.json.tmp"));

    // Again, on a directory someone opened up: same key, nothing rewritten, the mode restored.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const Outcome second = tarn({"init", "--dir", dir});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(keyFiles(dir), files);
    EXPECT_EQ(fileMode(dir), 0700u);

    const Outcome address = tarn({"address", "--dir", dir});
    EXPECT_EQ(address.status, 0) << address.err;
    EXPECT_EQ(address.out, first.out);
}

TEST(InitCommand, RunsStartedTogetherAgreeOnOneKey) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    std::vector<Child> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(startTarn({"init", "--dir", dir}));
    std::vector<std::string> outs;
    for (Child& c : runs) {
        ASSERT_EQ(c.wait(std::chrono::seconds(60)), 0) << c.err();
        outs.push_back(c.out());
    }
    for (const std::string& out : outs) EXPECT_EQ(out, outs.front());
    const Outcome address = tarn({"address", "--dir", dir});
    EXPECT_EQ(address.status, 0) << address.err;
    EXPECT_EQ(address.out, outs.front());
}

TEST(AddressCommand, NeedsKeyJsonAndItsPassphrase) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    const Outcome missing = tarn({"address", "--dir", dir});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "keystore not found\n");
    EXPECT_FALSE(fileExists(dir));  // address never creates the directory

    const Outcome init = tarn({"init", "--dir", dir});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string pass = trimmed(readFile(dir + "/key.pass"));
    for (const std::string& edited : {pass, "  " + pass + " \t\n\n"}) {
        SCOPED_TRACE(edited);
        writeFile(dir + "/key.pass", edited);
        const Outcome again = tarn({"address", "--dir", dir});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, init.out);
    }

    ASSERT_EQ(::unlink((dir + "/key.pass").c_str()), 0);
    for (const char* command : {"address", "init"}) {
        const Outcome noPass = tarn({command, "--dir", dir});
        EXPECT_EQ(noPass.status, 1) << command;
        EXPECT_NE(noPass.err.find(dir + "/key.pass"), std::string::npos) << noPass.err;
        EXPECT_FALSE(fileExists(dir + "/key.pass")) << command;
    }
}

TEST(ImportCommand, HexKeyFiles) {
    std::string upper = kKey;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    for (const std::string& text :
         {kKey, "0x" + kKey + "\n", "0X" + upper, " \"0x" + kKey + "\"\r\n", "'" + kKey + "'"}) {
        SCOPED_TRACE(text);
        ScratchDir tmp;
        const std::string dir = tmp / "state";
        writeFile(tmp / "key.hex", text);
        const Outcome imported = tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"});
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(imported.out, kKeyAddress + "\n");
        EXPECT_FALSE(fileExists(tmp / "key.hex"));
        EXPECT_EQ(fileMode(dir), 0700u);
        EXPECT_EQ(readFile(dir + "/address.txt"), imported.out);
        EXPECT_EQ(tarn({"address", "--dir", dir}).out, imported.out);
    }
}

TEST(ImportCommand, HexKeyWithAPassphraseFileNamed) {
    ScratchDir tmp;
    writeFile(tmp / "key.hex", kKey);
    writeFile(tmp / "unused.pass", "secret\n");
    const Outcome withPass =
        tarn({"import", "--dir", tmp / "a", "--key-file", tmp / "key.hex", "--pass-file", tmp / "unused.pass"});
    EXPECT_EQ(withPass.status, 0) << withPass.err;
    EXPECT_FALSE(fileExists(tmp / "unused.pass"));

    writeFile(tmp / "key.hex", kKey);
    const Outcome missingPass =
        tarn({"import", "--dir", tmp / "b", "--key-file", tmp / "key.hex", "--pass-file", tmp / "missing.pass"});
    EXPECT_EQ(missingPass.status, 0) << missingPass.err;
    EXPECT_EQ(missingPass.out, kKeyAddress + "\n");
}

TEST(ImportCommand, KeystoresWrittenByOtherWallets) {
    struct Case {
        std::string name;
        std::string before;  // text in front of the document
        std::string err;     // empty: imported
    };
    const Case cases[] = {
        {"ethers_scrypt_n1024", "", ""},
        {"ethers_scrypt_n1024", "\n \t", ""},
        {"ethers_scrypt_n4096_p2", "", ""},
        {"pbkdf2_sha256", "", ""},
        {"ethers_default", "", "keystore scrypt parameters are too heavy for this router\n"},
        {"ethers_scrypt_n1024", "x", kNotHex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " after " + c.before);
        ScratchDir tmp;
        const std::string dir = tmp / "state";
        const std::string document = c.before + fixture(c.name + ".json");
        const std::string passphrase = fixture(c.name + ".pass");
        writeFile(tmp / "wallet.json", document);
        writeFile(tmp / "wallet.pass", passphrase);
        const Outcome imported =
            tarn({"import", "--dir", dir, "--key-file", tmp / "wallet.json", "--pass-file", tmp / "wallet.pass"});
        if (c.err.empty()) {
            ASSERT_EQ(imported.status, 0) << imported.err;
            EXPECT_EQ(imported.out, fixture(c.name + ".address"));
            EXPECT_FALSE(fileExists(tmp / "wallet.json"));
            EXPECT_FALSE(fileExists(tmp / "wallet.pass"));
            EXPECT_EQ(tarn({"address", "--dir", dir}).out, imported.out);
            // Stored under a passphrase of our own.
            EXPECT_NE(trimmed(readFile(dir + "/key.pass")), trimmed(passphrase));
        } else {
            EXPECT_EQ(imported.status, 1);
            EXPECT_EQ(imported.err, c.err);
            EXPECT_EQ(readFile(tmp / "wallet.json"), document);
            EXPECT_EQ(readFile(tmp / "wallet.pass"), passphrase);
            EXPECT_FALSE(fileExists(dir + "/key.json"));
        }
    }
}

TEST(ImportCommand, RefusalsLeaveSourcesAndKeyDirectoryAsTheyWere) {
    const std::string document = fixture("ethers_scrypt_n1024.json");
    std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    struct Case {
        std::string name;
        std::string keyText;
        std::string passText;  // empty: no --pass-file
        std::string err;
    };
    const Case cases[] = {
        {"62 digits", kKey.substr(0, 62), "", kNotHex},
        {"66 digits", kKey + "00", "", kNotHex},
        {"zero", std::string(64, '0'), "", kNotHex},
        {"the group order", order, "", kNotHex},
        {"not hex", "correct horse battery staple", "", kNotHex},
        {"keystore without --pass-file", document, "", "json keystore needs --pass-file\n"},
        {"keystore, wrong passphrase", document, "wrong\n", "keystore unlock failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const std::string dir = tmp / "state";
        writeFile(tmp / "key.src", c.keyText);
        std::vector<std::string> args{"import", "--dir", dir, "--key-file", tmp / "key.src"};
        if (!c.passText.empty()) {
            writeFile(tmp / "key.pass", c.passText);
            args.insert(args.end(), {"--pass-file", tmp / "key.pass"});
        }
        const Outcome imported = tarn(args);
        EXPECT_EQ(imported.status, 1);
        EXPECT_EQ(imported.err, c.err);
        EXPECT_EQ(readFile(tmp / "key.src"), c.keyText);
        if (!c.passText.empty()) {
            EXPECT_EQ(readFile(tmp / "key.pass"), c.passText);
        }
        EXPECT_FALSE(fileExists(dir + "/key.json"));
        EXPECT_FALSE(fileExists(dir + "/key.pass"));
    }
}

TEST(ImportCommand, NeverReplacesAStoredKey) {
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    ASSERT_EQ(tarn({"init", "--dir", dir}).status, 0);
    const auto before = keyFiles(dir);
    writeFile(tmp / "key.hex", kKey);
    const Outcome imported = tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.err, "keystore already exists\n");
    EXPECT_EQ(readFile(tmp / "key.hex"), kKey);
    EXPECT_EQ(keyFiles(dir), before);
}

TEST(ImportCommand, ReportsASourceThatCouldNotBeRemoved) {
    // Root may remove files from any directory; without these capabilities it may not.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        if (!fileExists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
        prefix = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"};
    }
    ScratchDir tmp;
    const std::string sources = tmp / "sources";
    ASSERT_EQ(::mkdir(sources.c_str(), 0700), 0);
    writeFile(sources + "/key.hex", kKey + "\n");
    ASSERT_EQ(::chmod(sources.c_str(), 0500), 0);

    std::vector<std::string> argv = prefix;
    for (const std::string& part : tarnCommand()) argv.push_back(part);
    const std::string dir = tmp / "state";
    for (const std::string& a : {std::string("import"), std::string("--dir"), dir, std::string("--key-file"),
                                 sources + "/key.hex"})
        argv.push_back(a);
    const Outcome imported = run(argv);
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.out, "");
    EXPECT_EQ(imported.err, "imported " + kKeyAddress + " but the source file was not removed: remove " + sources +
                                "/key.hex: Permission denied\n");
    EXPECT_EQ(readFile(sources + "/key.hex"), std::string(65, '\0'));
    EXPECT_EQ(tarn({"address", "--dir", dir}).out, kKeyAddress + "\n");
}

// The other direction: a mainstream wallet library opens what we wrote.
TEST(ImportCommand, EthersOpensTheKeystoreWeWrite) {
    const std::string script = sourcePath("tests/wallet/check_keystore.mjs");
    if (!fileExists(sourcePath("tests/wallet/node_modules/ethers"))) GTEST_SKIP() << "ethers is not installed";
    ScratchDir tmp;
    const std::string dir = tmp / "state";
    writeFile(tmp / "key.hex", kKey);
    ASSERT_EQ(tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"}).status, 0);
    const Outcome opened = run({"node", script, dir + "/key.json", trimmed(readFile(dir + "/key.pass"))});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, kKeyAddress + "\n");
    const Outcome wrongPass = run({"node", script, dir + "/key.json", "wrong"});
    EXPECT_EQ(wrongPass.status, 1);
}

}  // namespace
}  // namespace tarn::test
