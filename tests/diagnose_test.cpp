// The diagnostics bundle as the real binary writes it: every part in place, and never the
// passphrase, the private key or the proxy's password, even where they were planted in its
// sources (the log).
#include <algorithm>
#include <cctype>
#include <map>

#include <gtest/gtest.h>

#include "support/agent_setup.hpp"
#include "support/ledger.hpp"
#include "support/process.hpp"

namespace tarn::test {
namespace {

constexpr const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kProxyPassword = "Pr0xy-pa55word";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(Diagnose, EveryPartAndNoSecret) {
    ScratchDir tmp;
    DevLedger ledger;
    const std::string dir = tmp / "state", log = tmp / "www/log.txt", check = tmp / "www/check.json";
    writeFile(tmp / "key.hex", std::string(kKeyHex) + "\n");
    ASSERT_EQ(tarn({"import", "--dir", dir, "--key-file", tmp / "key.hex"}).status, 0);
    ASSERT_EQ(tarn({"config", "--dir", dir, "--label", "office", "--api", ledger.url(), "--public-status",
                    tmp / "www/status.json"})
                  .status,
              0);
    const std::string passphrase = readFile(dir + "/key.pass");
    ASSERT_GE(passphrase.size(), 16u);
    ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
    ledger.rules({{"path", "heartbeat"}, {"status", 503}, {"body", "down"}});
    ASSERT_EQ(tarn({"once", "--dir", dir}, clientEnv()).status, 0);
    // Secrets planted where the bundle reads: the log holds the passphrase, the key and the
    // proxy's password in lines the service might have written.
    std::string lines;
    for (int i = 0; i < 250; ++i) lines += "2026/12/18 10:00:00 line " + std::to_string(i) + "\n";
    writeFile(log, lines, 0644);
    for (const std::string& s : {passphrase, std::string(kKeyHex), upper(kKeyHex), std::string(kProxyPassword)})
        ASSERT_EQ(tarn({"note", "--log", log, "leaked:", s}).status, 0);
    ASSERT_EQ(tarn({"check", "--dir", dir, "--out", check}, clientEnv()).status, 0);

    const Options proxied = clientEnv({{"HTTPS_PROXY", std::string("http://admin:") + kProxyPassword + "@10.0.0.2:3128"},
                                       {"NO_PROXY", "127.0.0.1"}});
    const Outcome o = tarn({"diagnose", "--dir", dir, "--log", log, "--check", check}, proxied);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string& b = o.out;
    for (const std::string& s : {std::string(passphrase.substr(0, passphrase.find('\n'))), std::string(kKeyHex),
                                 upper(kKeyHex), std::string(kProxyPassword)})
        EXPECT_EQ(b.find(s), std::string::npos) << "secret in the bundle: " << s;
    for (const char* part : {"tarn_ledger diagnostics\nversion: 1.0.0\nplatform: merlin-hnd; ", "\n== configuration\n",
                             "label: office\n", "proxy (HTTPS_PROXY): http://admin:***@10.0.0.2:3128\n",
                             "no proxy for (NO_PROXY): 127.0.0.1\n", "\n== identity\n", "registered: yes, as office\n",
                             "\n== last attempt (attempt.json)\n", "\"class\": \"ledger\"", "\n== last 24 hours\n",
                             "1 of 2 attempts accepted\n", "  ledger: 1\n", "\n== connection check\n",
                             "{\"step\":\"health\",\"result\":\"ok\"", "\n== log (last 200 lines)\n",
                             " leaked: [redacted]\n", "line 54\n"})
        EXPECT_NE(b.find(part), std::string::npos) << part << "\n---\n" << b;
    EXPECT_EQ(b.find("line 53\n"), std::string::npos) << "only the last 200 lines";

    // Into a file for the page, the same bundle but for its time stamp.
    const Outcome f = tarn({"diagnose", "--dir", dir, "--log", log, "--out", tmp / "www/bundle.txt"}, proxied);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(fileMode(tmp / "www/bundle.txt"), 0644u);
    EXPECT_EQ(readFile(tmp / "www/bundle.txt").find(kProxyPassword), std::string::npos);
}

}  // namespace
}  // namespace tarn::test
