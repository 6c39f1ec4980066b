#include "base/tar.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::tar {
namespace {

using Kind = Refusal::Kind;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::array<Allowed, 3> kAllowed{{{"key.json", 100}, {"seq", 20}, {"big", 5000}}};

// One header as other writers lay it out, built here byte by byte (not by the code under test):
// `edit` changes it before the checksum is set.
std::string header(const std::string& name, std::size_t size, char type = '0',
                   const std::function<void(std::string&)>& edit = {}) {
    std::string h(512, '\0');
    const auto put = [&](std::size_t at, std::string_view text) { h.replace(at, text.size(), text); };
    put(0, name);
    put(100, "0000600");
    put(108, "0000000");
    put(116, "0000000");
    char number[16];
    std::snprintf(number, sizeof number, "%011zo", size);
    put(124, number);
    put(136, "14707134641");
    h[156] = type;
    put(257, std::string("ustar\0" "00", 8));
    put(329, "0000000");
    put(337, "0000000");
    if (edit) edit(h);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    std::snprintf(number, sizeof number, "%06o", sum);
    put(148, std::string(number) + std::string("\0 ", 2));
    return h;
}

std::string entry(const std::string& name, const std::string& data, char type = '0',
                  const std::function<void(std::string&)>& edit = {}) {
    return header(name, data.size(), type, edit) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

const std::string kEnd(1024, '\0');

TEST(Tar, WritesPosixUstarThatReadsBack) {
    std::vector<File> files;
    files.push_back(File{"key.json", 0600, 1700000000, Secret(std::string_view("{\"k\":1}"))});
    files.push_back(File{"seq", 0644, 1700000000, Secret(std::string_view("41\n"))});
    auto out = write(files);
    ASSERT_TRUE(out) << out.error().text;
    const std::string bytes(out->view());
    ASSERT_EQ(bytes.size(), 4u * 512 + 1024);
    // The first header, field by field, as an independent writer makes it.
    EXPECT_EQ(bytes.substr(0, 512), header("key.json", 7, '0', [](std::string& h) {
                  h.replace(136, 11, "14524770400");
              }));
    EXPECT_EQ(bytes.substr(512 + 7, 505), std::string(505, '\0'));
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), kEnd);

    auto back = read(bytesOf(bytes), kAllowed);
    ASSERT_TRUE(back) << back.error().text;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].name, "key.json");
    EXPECT_EQ((*back)[0].data.view(), "{\"k\":1}");
    EXPECT_EQ((*back)[0].mode, 0600u);
    EXPECT_EQ((*back)[1].mtime, 1700000000);
    EXPECT_EQ((*back)[1].mode, 0644u);

    for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"}) {
        std::vector<File> one;
        one.push_back(File{bad, 0600, 0, Secret()});
        EXPECT_FALSE(write(one)) << bad;
    }
    std::vector<File> modeless;
    modeless.push_back(File{"x", 010000, 0, Secret()});
    EXPECT_FALSE(write(modeless));
}

TEST(Tar, AcceptsTheLayoutsOfOtherWriters) {
    const auto gnu = [](std::string& h) { h.replace(257, 8, std::string("ustar  \0", 8)); };
    const auto busybox = [&](std::string& h) {
        gnu(h);
        h.replace(265, 4, "root");
        h.replace(297, 4, "root");
        h.replace(329, 16, std::string(16, '\0'));  // no device numbers
    };
    const auto spaced = [](std::string& h) { h.replace(100, 8, std::string("   600 \0", 8)); };
    for (const auto& [what, archive] : std::initializer_list<std::pair<const char*, std::string>>{
             {"posix", entry("seq", "7\n") + kEnd},
             {"gnu magic", entry("seq", "7\n", '0', gnu) + kEnd},
             {"busybox", entry("seq", "7\n", '0', busybox) + kEnd},
             {"old type NUL, spaced number", entry("seq", "7\n", '\0', spaced) + kEnd},
             {"padded to a 10240-byte record", entry("seq", "7\n") + std::string(10240 - 1024, '\0')},
             {"empty archive", kEnd},
         }) {
        SCOPED_TRACE(what);
        auto files = read(bytesOf(archive), kAllowed);
        ASSERT_TRUE(files) << files.error().text;
        if (!files->empty()) {
            EXPECT_EQ((*files)[0].data.view(), "7\n");
        }
    }
}

TEST(Tar, RefusesEverythingButPlainAllowedFiles) {
    const std::string seq = entry("seq", "7\n");
    const auto at = [](std::size_t offset, std::string bytes) {
        return [offset, bytes](std::string& h) { h.replace(offset, bytes.size(), bytes); };
    };
    std::string badSum = entry("seq", "7\n");
    badSum[0] = 'S';
    std::string dirtyPad = seq;
    dirtyPad[512 + 5] = 'x';
    struct Case {
        const char* what;
        std::string archive;
        Kind kind;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"absolute name", entry("/seq", "1") + kEnd, Kind::Unsafe},
             {"dot dot", entry("../seq", "1") + kEnd, Kind::Unsafe},
             {"dot slash", entry("./seq", "1") + kEnd, Kind::Unsafe},
             {"slash inside", entry("a/seq", "1") + kEnd, Kind::Unsafe},
             {"trailing slash", entry("seq/", "1") + kEnd, Kind::Unsafe},
             {"name not allowed", entry("install.sh", "1") + kEnd, Kind::Unsafe},
             {"name of 100 bytes", entry(std::string(100, 'k'), "1") + kEnd, Kind::Unsafe},
             {"bytes after the name", entry("seq", "1", '0', at(10, "x")) + kEnd, Kind::Unsafe},
             {"hard link", entry("seq", "", '1', at(157, "/etc/passwd")) + kEnd, Kind::Unsafe},
             {"symbolic link", entry("seq", "", '2', at(157, "/etc/passwd")) + kEnd, Kind::Unsafe},
             {"character device", entry("seq", "", '3') + kEnd, Kind::Unsafe},
             {"block device", entry("seq", "", '4') + kEnd, Kind::Unsafe},
             {"directory", entry("seq", "", '5') + kEnd, Kind::Unsafe},
             {"fifo", entry("seq", "", '6') + kEnd, Kind::Unsafe},
             {"contiguous file", entry("seq", "7\n", '7') + kEnd, Kind::Unsafe},
             {"gnu long name", entry("././@LongLink", "seq", 'L') + kEnd, Kind::Unsafe},
             {"pax header", entry("PaxHeader/seq", "20 path=../../x\n", 'x') + kEnd, Kind::Unsafe},
             {"pax global header", entry("pax_global_header", "9 a=b\n", 'g') + kEnd, Kind::Unsafe},
             {"link name on a file", entry("seq", "1", '0', at(157, "x")) + kEnd, Kind::Unsafe},
             {"prefix", entry("seq", "1", '0', at(345, "..")) + kEnd, Kind::Unsafe},
             {"gnu extra fields", entry("seq", "1", '0', at(483, "1")) + kEnd, Kind::Unsafe},
             {"mode not octal", entry("seq", "1", '0', at(100, "0000900")) + kEnd, Kind::Unsafe},
             {"size in base-256", entry("seq", "1", '0', at(124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12))) + kEnd, Kind::Unsafe},
             {"negative time", entry("seq", "1", '0', at(136, "-0000000001")) + kEnd, Kind::Unsafe},
             {"device number", entry("seq", "1", '0', at(329, "0000001")) + kEnd, Kind::Unsafe},
             {"user name not ended", entry("seq", "1", '0', at(265, std::string(32, 'u'))) + kEnd, Kind::Unsafe},
             {"twice", seq + seq + kEnd, Kind::Unsafe},
             {"too large", entry("seq", std::string(21, '1')) + kEnd, Kind::TooLarge},
             {"checksum", badSum + kEnd, Kind::Malformed},
             {"no magic (v7)", entry("seq", "1", '0', at(257, std::string(8, '\0'))) + kEnd, Kind::Malformed},
             {"other magic", entry("seq", "1", '0', at(257, std::string("ustar\0" "01", 8))) + kEnd, Kind::Malformed},
             {"data cut short", header("big", 600) + std::string(100, 'x'), Kind::Malformed},
             {"no end blocks", seq, Kind::Malformed},
             {"one end block", seq + std::string(512, '\0'), Kind::Malformed},
             {"padding not zero", dirtyPad + kEnd, Kind::Malformed},
             {"bytes after the end", seq + kEnd + "x", Kind::Malformed},
             {"a file after the end", seq + kEnd + entry("key.json", "{}"), Kind::Malformed},
             {"half a block", std::string(100, '\0'), Kind::Malformed},
         }) {
        SCOPED_TRACE(c.what);
        auto files = read(bytesOf(c.archive), kAllowed);
        ASSERT_FALSE(files) << c.what;
        EXPECT_EQ(files.error().kind, c.kind) << files.error().text;
    }
}

}  // namespace
}  // namespace tarn::tar
