#include "agent/config.hpp"
#include "agent/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

#include "agent/version.hpp"

namespace tarn::agent {
namespace {

const std::string kLabel{kDefaultLabel};
const std::string kAPI{kDefaultAPI};
const std::string kAlt{kAlternateAPI};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SanitizeLabel, Table) {
    struct Case {
        std::string in;
        std::string want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"  a\"b$c'd\\e`f  ", "abcdef"},
             {"home\trouter", "homerouter"},
             {"a\x7f" "b\x01" "c\nd", "abcd"},
             {"      ", kLabel},
             {"", kLabel},
             {"\"$'\\`", kLabel},
             {"\u00a0\u3000 node \u2003\u0085", "node"},
             {"ab\xff" "cd", "ab\uFFFDcd"},
             {"<b>&amp;", "<b>&amp;"},
             {repeat("节", 60), repeat("节", 48)},
             {repeat("é", 50), repeat("é", 48)},
             {repeat("a", 47) + " b", repeat("a", 47)},  // cut at 48, then trimmed again
             {repeat("$", 10) + repeat("x", 48), repeat("x", 48)},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(SanitizeLabel(in), want);
    }
}

TEST(NormalizeAPI, AcceptsOnlyTheLedgerBasesAndPlainHttpLoopback) {
    struct Case {
        std::string in;
        std::string want;
    };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"", kAPI},
             {kAPI + "/", kAPI},
             {kAPI + "///", kAPI},
             {" " + kAlt + "/\n", kAlt},
             {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
             {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
             {"HTTP://127.9.8.7", "HTTP://127.9.8.7"},
             {"http://[::1]:9000/", "http://[::1]:9000"},
             {"http://[::ffff:127.0.0.2]", "http://[::ffff:127.0.0.2]"},
             {"http://127.0.0.1:8080/agent-ledger/api", kAPI},
             {"http://localhost:8080", kAPI},
             {"https://127.0.0.1:8080", kAPI},
             {"https://ledger.example.com/agent-ledger/api", kAPI},
             {"http://10.0.0.1:8080", kAPI},
             {"http://[::2]:8080", kAPI},
             {"http://127.1:8080", kAPI},
             {"http://2130706433", kAPI},
             {"http://0x7f.0.0.1", kAPI},
             {"http://user@127.0.0.1", kAPI},
             {"http://u:p@127.0.0.1", kAPI},
             {"http://127.0.0.1/?x=1", kAPI},
             {"http://127.0.0.1#frag", kAPI},
             {"http://127.0.0.1:80x", kAPI},
             {"http://127.0.0.1:99999", "http://127.0.0.1:99999"},  // any run of digits is a port
             {"http://[::1]:123456789012/", "http://[::1]:123456789012"},
             {"http://10.0.0.1:99999", kAPI},
             {"http://127.0.0.1:99999/x", kAPI},
             {"http://[::1%25lo]:80", kAPI},
             {"http:/127.0.0.1", kAPI},
             {"http:127.0.0.1", kAPI},
             {"127.0.0.1:8080", kAPI},
             {"http://127.0.0.1/a/..", kAPI},
             // Parts libcurl reports as absent when empty, or rewrites, are judged as written.
             {"http://127.0.0.1:8080#", kAPI},
             {"http://127.0.0.1:8080/#", kAPI},
             {"http://127.0.0.1:8080?", kAPI},
             {"http://@127.0.0.1:8080", kAPI},
             {"http://:@127.0.0.1:8080", kAPI},
             {"http://127.0.0.1:", kAPI},
             {"http://127.0.0.1:/", kAPI},
             {"http://[::1]:", kAPI},
             {"http://[::1]x", kAPI},
             {"http://[127.0.0.1]:80", kAPI},
             {"http://127.0.0.00:8080", kAPI},
             {"http://127.0.0.0x0", kAPI},
             {"http://127.000.0.1", kAPI},
             // C APIs stop at a NUL: the text checked must be the text used.
             {std::string("http://127.0.0.1:8080\0x", 23), kAPI},
             {std::string("http://127.0.0.1\0.example.com", 29), kAPI},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(NormalizeAPI(in), want);
    }
}

TEST(ValidateListen, IPv4OnPort8765OrTheSplitError) {
    const std::string listenErr{kListenError};
    struct Case {
        std::string in;
        std::string err;     // empty: accepted
        std::string reason;  // the rule a verdict names
    };
    for (const auto& [in, err, reason] : std::initializer_list<Case>{
             {"192.168.50.1:8765", "", ""},
             {"127.0.0.1:8765", "", ""},
             {"8.8.8.8:8765", "", ""},
             {"[::ffff:192.168.50.1]:8765", "", ""},
             {"[192.168.50.1]:8765", "", ""},
             {"192.168.50.1:80", listenErr, "port"},
             {"192.168.50.1:08765", listenErr, "port"},
             {"192.168.50.1:", listenErr, "port"},
             {"0.0.0.0:8765", listenErr, "unspecified"},
             {"[::ffff:0.0.0.0]:8765", listenErr, "unspecified"},
             {"[::1]:8765", listenErr, "not-ipv4"},
             {"[fe80::1%eth0]:8765", listenErr, "not-ipv4"},
             {"router.lan:8765", listenErr, "not-ipv4"},
             {"192.168.050.1:8765", listenErr, "leading-zero"},
             {"192.168.50.01:80", listenErr, "leading-zero"},
             {"192.168.050.256:8765", listenErr, "not-ipv4"},
             {"192.168.050:8765", listenErr, "not-ipv4"},
             {"0x7f.0.0.1:8765", listenErr, "not-ipv4"},
             {":8765", listenErr, "not-ipv4"},
             {"", "missing port in address", "address"},
             {"192.168.50.1", "address 192.168.50.1: missing port in address", "address"},
             {"a:b:8765", "address a:b:8765: too many colons in address", "address"},
             {"[::1:8765", "address [::1:8765: missing ']' in address", "address"},
             {"[::1]", "address [::1]: missing port in address", "address"},
             {"[::1]x:8765", "address [::1]x:8765: missing port in address", "address"},
             {"[::1]:80:8765", "address [::1]:80:8765: too many colons in address", "address"},
             {"1.2.3.4]:8765", "address 1.2.3.4]:8765: unexpected ']' in address", "address"},
             {"x[y:8765", "address x[y:8765: unexpected '[' in address", "address"},
             {std::string("192.168.50.1\0x:8765", 19), listenErr, "not-ipv4"},
         }) {
        SCOPED_TRACE(in);
        const Status got = ValidateListen(in);
        if (err.empty()) EXPECT_TRUE(got.has_value()) << got.error().text;
        else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, err);
        }
        EXPECT_EQ(listenReason(listenFault(in)), reason);
    }
}

TEST(JudgeProxy, TheFormsLibcurlTakesAndNothingElse) {
    struct Case {
        std::string typed, proxy, reason;
    };
    for (const auto& [typed, proxy, reason] : std::initializer_list<Case>{
             {"", "", ""},
             {"   ", "", ""},
             {"10.0.0.2:3128", "http://10.0.0.2:3128", ""},
             {" http://proxy.lan:3128/ ", "http://proxy.lan:3128", ""},
             {"HTTPS://proxy.lan", "HTTPS://proxy.lan", ""},
             {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080", ""},
             {"socks4a://proxy.lan:1080", "socks4a://proxy.lan:1080", ""},
             {"http://user:pa%24s@proxy.lan:8080", "http://user:pa%24s@proxy.lan:8080", ""},
             {"http://[fd00::1]:3128", "http://[fd00::1]:3128", ""},
             {"ftp://proxy.lan:21", "", "scheme"},
             {"socks://proxy.lan", "", "scheme"},
             {"http://proxy.lan:0", "", "port"},
             {"http://proxy.lan:65536", "", "port"},
             {"http://proxy.lan:31x8", "", "port"},
             {"proxy.lan:", "", "port"},
             {"http://:3128", "", "host"},
             {"http://user@:3128", "", "host"},
             {"http://proxy.lan/path", "", "syntax"},
             {"http://proxy.lan?x=1", "", "syntax"},
             {"http://proxy.lan#x", "", "syntax"},
             {"http://pro xy.lan", "", "syntax"},
             {"http://proxy.lan\x1b[2J", "", "syntax"},
         }) {
        SCOPED_TRACE(typed);
        const ProxyVerdict v = judgeProxy(typed);
        EXPECT_EQ(v.proxy, proxy);
        EXPECT_EQ(proxyReason(v.fault), reason);
    }
}

TEST(Sanitize, BeaconNeedsAValidListenAddress) {
    struct Case {
        bool beacon;
        std::string listen;
        bool wantBeacon;
        std::string wantListen;
    };
    for (const auto& c : std::initializer_list<Case>{
             {true, "192.168.50.1:8765", true, "192.168.50.1:8765"},
             {true, " 192.168.50.1:8765\t", true, "192.168.50.1:8765"},
             {true, "127.0.0.1:8765", true, "127.0.0.1:8765"},
             {true, "192.168.50.1:80", false, ""},
             {true, "0.0.0.0:8765", false, ""},
             {true, "[::1]:8765", false, ""},
             {true, "", false, ""},
             {false, "  no address at all ", false, "no address at all"},
         }) {
        SCOPED_TRACE(c.listen);
        Config in{"x", "", 60, c.beacon, c.listen, "  /www/status.json "};
        const Config got = sanitize(in);
        EXPECT_EQ(got.beacon, c.wantBeacon);
        EXPECT_EQ(got.listen, c.wantListen);
        EXPECT_EQ(got.intervalSec, 300);
        EXPECT_EQ(got.api, kAPI);
        EXPECT_EQ(got.publicStatus, "/www/status.json");
    }
}

class ConfigFile : public ::testing::Test {
protected:
    void writeConfig(const std::string& bytes) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/config.json", std::ios::binary) << bytes;
    }
    std::string readConfig() const { return test::readFile(dir_ + "/config.json"); }
    static mode_t mode(const std::string& p) { return test::fileMode(p); }

    test::ScratchDir scratch_{"config"};
    std::string root_ = scratch_.path();
    std::string dir_ = root_ + "/state";
};

TEST_F(ConfigFile, MissingFileOrDirectoryGivesDefaults) {
    const Config want{kLabel, kAPI, 300, false, "", ""};
    EXPECT_EQ(defaultConfig(), want);
    auto noDir = LoadConfig(statedir::Dir(dir_));
    ASSERT_TRUE(noDir.has_value()) << noDir.error().text;
    EXPECT_EQ(*noDir, want);
    std::filesystem::create_directories(dir_);
    auto noFile = LoadConfig(statedir::Dir(dir_));
    ASSERT_TRUE(noFile.has_value());
    EXPECT_EQ(*noFile, want);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/config.json"));
}

TEST_F(ConfigFile, DecodesOverTheDefaults) {
    struct Case {
        std::string file;
        Config want;
    };
    const Config def = defaultConfig();
    for (const auto& [file, want] : std::initializer_list<Case>{
             {R"({"intervalSec":60})", def},
             {R"({"label":"router"})", {"router", kAPI, 300, false, "", ""}},
             {R"({"LABEL":"r","Beacon":true,"LiStEn":"192.168.50.1:8765","PUBLICSTATUS":"/p"})",
              {"r", kAPI, 300, true, "192.168.50.1:8765", "/p"}},
             {R"({"label":"first","Label":"second"})", {"second", kAPI, 300, false, "", ""}},
             {R"({"Label":"second","label":"first"})", {"first", kAPI, 300, false, "", ""}},
             {R"({"label":"a","Label":"b","label":"c"})", {"c", kAPI, 300, false, "", ""}},
             {R"({"label":null,"api":null,"beacon":null,"intervalSec":null})", def},
             {R"({"unknown":{"label":"nested"},"list":[1,{"a":2}],"label":"y"})", {"y", kAPI, 300, false, "", ""}},
             {"null", def},
             {" {\"label\":\"a\xff" "b\"}\n", {"a\uFFFDb", kAPI, 300, false, "", ""}},
             {"{\"public\xc5\xbftatu\xc5\xbf\":\"/p\"}", {kLabel, kAPI, 300, false, "", "/p"}},
             {R"({"label":"  ","api":"https://evil.example/agent-ledger/api","beacon":true,"listen":"0.0.0.0:8765"})", def},
             {R"({"api":"http://127.0.0.1:9/","intervalSec":-2147483648})", {kLabel, "http://127.0.0.1:9", 300, false, "", ""}},
             {R"({"label":"a\u003cb"})", {"a<b", kAPI, 300, false, "", ""}},
             // A NUL would cut the text where C APIs read it: such an API or listen address is invalid.
             {R"({"api":"http://127.0.0.1:9\u0000x"})", def},
             {R"({"beacon":true,"listen":"192.168.50.1\u0000x:8765"})", def},
             {R"({"label":"a\u0000b"})", {"ab", kAPI, 300, false, "", ""}},
             {R"({"label":"a\ud800b","listen":"\udc00"})", {"a\uFFFDb", kAPI, 300, false, "\uFFFD", ""}},
         }) {
        SCOPED_TRACE(file);
        writeConfig(file);
        auto got = LoadConfig(statedir::Dir(dir_));
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, want);
    }
}

TEST_F(ConfigFile, DecodeErrorsFailTheLoad) {
    for (const std::string file : {
             R"({"beacon":"true"})",
             R"({"beacon":1})",
             R"({"label":5})",
             R"({"listen":["a"]})",
             R"({"intervalSec":1.5})",
             R"({"intervalSec":1e2})",
             R"({"intervalSec":2147483648})",
             R"({"intervalSec":-2147483649})",
             R"({"intervalSec":"300"})",
             R"({"label":"x"} {})",
             R"({"label":"x"})"
             "x",
             R"({"label":)",
             "",
             "[]",
             "\"text\"",
             "\xEF\xBB\xBF{\"label\":\"x\"}",  // a byte order mark is not JSON
         }) {
        SCOPED_TRACE(file);
        writeConfig(file);
        auto got = LoadConfig(statedir::Dir(dir_));
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().text.empty());
    }
    writeConfig(R"({"beacon":"true"})");
    EXPECT_NE(LoadConfig(statedir::Dir(dir_)).error().text.find("beacon"), std::string::npos);
}

TEST_F(ConfigFile, UnreadableFileIsAnError) {
    std::filesystem::create_directories(dir_ + "/config.json");
    auto got = LoadConfig(statedir::Dir(dir_));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text.find(dir_ + "/config.json"), std::string::npos) << got.error().text;
}

TEST_F(ConfigFile, SaveWritesTheExactLayout) {
    ASSERT_TRUE(SaveConfig(statedir::Dir(dir_), Config{}).has_value());
    EXPECT_EQ(readConfig(),
              "{\n"
              "  \"label\": \"AX86U 常开节点\",\n"
              "  \"api\": \"" + kAPI + "\",\n"
              "  \"intervalSec\": 300,\n"
              "  \"beacon\": false,\n"
              "  \"listen\": \"\",\n"
              "  \"publicStatus\": \"\"\n"
              "}\n");
    EXPECT_EQ(mode(dir_), 0700u);
    EXPECT_EQ(mode(dir_ + "/config.json"), 0600u);

    const Config odd{" a<b>\u2028&c ", "http://127.0.0.1:8080//", 5, true, "192.168.50.1:8765", "/tmp/\"q\"\\\x01"};
    ASSERT_TRUE(SaveConfig(statedir::Dir(dir_), odd).has_value());
    EXPECT_EQ(readConfig(),
              "{\n"
              "  \"label\": \"a\\u003cb\\u003e\\u2028\\u0026c\",\n"
              "  \"api\": \"http://127.0.0.1:8080\",\n"
              "  \"intervalSec\": 300,\n"
              "  \"beacon\": true,\n"
              "  \"listen\": \"192.168.50.1:8765\",\n"
              "  \"publicStatus\": \"/tmp/\\\"q\\\"\\\\\\u0001\"\n"
              "}\n");
    auto back = LoadConfig(statedir::Dir(dir_));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, sanitize(odd));
    EXPECT_EQ(back->label, "a<b>\u2028&c");
}

TEST_F(ConfigFile, SaveTightensAnExistingDirectoryAndReportsFailures) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    ASSERT_TRUE(SaveConfig(statedir::Dir(dir_), defaultConfig()).has_value());
    EXPECT_EQ(mode(dir_), 0700u);

    std::ofstream(root_ + "/plain") << "x";
    const Status under = SaveConfig(statedir::Dir(root_ + "/plain/state"), defaultConfig());
    ASSERT_FALSE(under.has_value());
    EXPECT_NE(under.error().text.find(root_ + "/plain"), std::string::npos) << under.error().text;
}

}  // namespace
}  // namespace tarn::agent
