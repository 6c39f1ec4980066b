/*
 * Checks the tar writer and reader against each other and against archives put together by test
 * helpers, so a mistake shared by both sides can still show. One test writes and reads back, one
 * feeds variants the reader must take, and one feeds archives that it must refuse, each with the
 * kind of refusal expected. The last two loop over tables, with SCOPED_TRACE naming the entry that
 * failed.
 */
#include "base/tar.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tar_entries.hpp"

namespace tarn::tar {
namespace {

using Kind = Refusal::Kind;

// Only views the characters, so the string must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The limits matter to the cases below: seq takes 20 bytes and the too-large case sends 21, while
// big allows a 600-byte file that needs two data blocks.
const std::array<Allowed, 3> kAllowed{{{"key.json", 100}, {"seq", 20}, {"big", 5000}}};

// Entries as other writers lay them out, built byte by byte.
using test::kTarEnd;
using test::tarEntry;
using test::tarHeader;

// The raw bytes are compared before the round trip, since read accepting write's output would not
// by itself show that the layout is standard.
TEST(Tar, WritesPosixUstarThatReadsBack) {
    std::vector<File> files;
    // Seven bytes of data, less than a block, so padding comes into play: 7 + 505 = 512.
    files.push_back(File{"key.json", 0600, 1700000000, Secret(std::string_view("{\"k\":1}"))});
    files.push_back(File{"seq", 0644, 1700000000, Secret(std::string_view("41\n"))});
    auto out = write(files);
    ASSERT_TRUE(out) << out.error().text;
    const std::string bytes(out->view());
    // Two files with one header and one data block each make four blocks, and the end adds 1024
    // bytes, 3072 in all. In the header check below, 14524770400 is 1700000000 in octal, placed at
    // the mtime offset 136.
    ASSERT_EQ(bytes.size(), 4u * 512 + 1024);
    // The first header, field by field, as an independent writer makes it.
    EXPECT_EQ(bytes.substr(0, 512), tarHeader("key.json", 7, '0', [](std::string& h) {
                  h.replace(136, 11, "14524770400");
              }));
    // The data starts at 512 and is 7 bytes long, so its padding runs from 519 to 1023.
    EXPECT_EQ(bytes.substr(512 + 7, 505), std::string(505, '\0'));
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), kTarEnd);

    auto back = read(bytesOf(bytes), kAllowed);
    ASSERT_TRUE(back) << back.error().text;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].name, "key.json");
    EXPECT_EQ((*back)[0].data.view(), "{\"k\":1}");
    EXPECT_EQ((*back)[0].mode, 0600u);
    EXPECT_EQ((*back)[1].mtime, 1700000000);
    EXPECT_EQ((*back)[1].mode, 0644u);

    // Each name fails plainName, so write returns an error before it builds a header; the empty
    // data plays no part.
    for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"}) {
        std::vector<File> one;
        one.push_back(File{bad, 0600, 0, Secret()});
        EXPECT_FALSE(write(one)) << bad;
    }
    std::vector<File> modeless;
    // 010000 is one more than 07777, the first mode that write refuses.
    modeless.push_back(File{"x", 010000, 0, Secret()});
    EXPECT_FALSE(write(modeless));
}

// All of these must be read: the reader takes two magics, two type bytes for a plain file, user
// and group names, empty device fields and extra zero blocks.
TEST(Tar, AcceptsTheLayoutsOfOtherWriters) {
    // The explicit length 8 keeps the trailing NUL, so magic and version are both replaced.
    const auto gnu = [](std::string& h) { h.replace(257, 8, std::string("ustar  \0", 8)); };
    const auto busybox = [&](std::string& h) {
        gnu(h);
        h.replace(265, 4, "root");
        h.replace(297, 4, "root");
        h.replace(329, 16, std::string(16, '\0'));  // no device numbers
    };
    // octal allows leading spaces and a space before the NUL, so the value is still 0600.
    const auto spaced = [](std::string& h) { h.replace(100, 8, std::string("   600 \0", 8)); };
    // The record case puts 9216 zero bytes after the entry, 18 blocks where two would do.
    for (const auto& [what, archive] : std::initializer_list<std::pair<const char*, std::string>>{
             {"posix", tarEntry("seq", "7\n") + kTarEnd},
             {"gnu magic", tarEntry("seq", "7\n", '0', gnu) + kTarEnd},
             {"busybox", tarEntry("seq", "7\n", '0', busybox) + kTarEnd},
             {"old type NUL, spaced number", tarEntry("seq", "7\n", '\0', spaced) + kTarEnd},
             {"padded to a 10240-byte record", tarEntry("seq", "7\n") + std::string(10240 - 1024, '\0')},
             {"empty archive", kTarEnd},
         }) {
        SCOPED_TRACE(what);
        auto files = read(bytesOf(archive), kAllowed);
        ASSERT_TRUE(files) << files.error().text;
        // The empty archive gives no files, so there is no data to compare.
        if (!files->empty()) {
            EXPECT_EQ((*files)[0].data.view(), "7\n");
        }
    }
}

// An Unsafe or TooLarge result is only reached when the header checksum matches, as readHeader
// tests it first. The altered headers therefore need a sum that covers the altered field.
TEST(Tar, RefusesEverythingButPlainAllowedFiles) {
    const std::string seq = tarEntry("seq", "7\n");
    const auto at = test::tarField;
    std::string badSum = tarEntry("seq", "7\n");
    // 'S' is 32 less than 's', so the stored sum no longer matches.
    badSum[0] = 'S';
    std::string dirtyPad = seq;
    // The data is two bytes long, so offset 5 of its block lies in the padding.
    dirtyPad[512 + 5] = 'x';
    struct Case {
        const char* what;
        std::string archive;
        Kind kind;
    };
    // Some refusals hang on details. A 100-byte name leaves no room for a NUL, and offset 10 lies
    // after the NUL that ends seq. Offsets 345 and 483 both fall in kRest. 0x80 and '-' are not
    // octal digits, so octal finds no number. The data of big needs 1024 bytes padded but has 100.
    // One end block is 512 bytes where 1024 are required, and an extra x makes 1025, not a
    // multiple of 512.
    for (const Case& c : std::initializer_list<Case>{
             {"absolute name", tarEntry("/seq", "1") + kTarEnd, Kind::Unsafe},
             {"dot dot", tarEntry("../seq", "1") + kTarEnd, Kind::Unsafe},
             {"dot slash", tarEntry("./seq", "1") + kTarEnd, Kind::Unsafe},
             {"slash inside", tarEntry("a/seq", "1") + kTarEnd, Kind::Unsafe},
             {"trailing slash", tarEntry("seq/", "1") + kTarEnd, Kind::Unsafe},
             {"name not allowed", tarEntry("install.sh", "1") + kTarEnd, Kind::Unsafe},
             {"name of 100 bytes", tarEntry(std::string(100, 'k'), "1") + kTarEnd, Kind::Unsafe},
             {"bytes after the name", tarEntry("seq", "1", '0', at(10, "x")) + kTarEnd, Kind::Unsafe},
             {"hard link", tarEntry("seq", "", '1', at(157, "/etc/passwd")) + kTarEnd, Kind::Unsafe},
             {"symbolic link", tarEntry("seq", "", '2', at(157, "/etc/passwd")) + kTarEnd, Kind::Unsafe},
             {"character device", tarEntry("seq", "", '3') + kTarEnd, Kind::Unsafe},
             {"block device", tarEntry("seq", "", '4') + kTarEnd, Kind::Unsafe},
             {"directory", tarEntry("seq", "", '5') + kTarEnd, Kind::Unsafe},
             {"fifo", tarEntry("seq", "", '6') + kTarEnd, Kind::Unsafe},
             {"contiguous file", tarEntry("seq", "7\n", '7') + kTarEnd, Kind::Unsafe},
             {"gnu long name", tarEntry("././@LongLink", "seq", 'L') + kTarEnd, Kind::Unsafe},
             {"pax header", tarEntry("PaxHeader/seq", "20 path=../../x\n", 'x') + kTarEnd, Kind::Unsafe},
             {"pax global header", tarEntry("pax_global_header", "9 a=b\n", 'g') + kTarEnd, Kind::Unsafe},
             {"link name on a file", tarEntry("seq", "1", '0', at(157, "x")) + kTarEnd, Kind::Unsafe},
             {"prefix", tarEntry("seq", "1", '0', at(345, "..")) + kTarEnd, Kind::Unsafe},
             {"gnu extra fields", tarEntry("seq", "1", '0', at(483, "1")) + kTarEnd, Kind::Unsafe},
             {"mode not octal", tarEntry("seq", "1", '0', at(100, "0000900")) + kTarEnd, Kind::Unsafe},
             {"size in base-256", tarEntry("seq", "1", '0', at(124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12))) + kTarEnd, Kind::Unsafe},
             {"negative time", tarEntry("seq", "1", '0', at(136, "-0000000001")) + kTarEnd, Kind::Unsafe},
             {"device number", tarEntry("seq", "1", '0', at(329, "0000001")) + kTarEnd, Kind::Unsafe},
             {"user name not ended", tarEntry("seq", "1", '0', at(265, std::string(32, 'u'))) + kTarEnd, Kind::Unsafe},
             {"twice", seq + seq + kTarEnd, Kind::Unsafe},
             {"too large", tarEntry("seq", std::string(21, '1')) + kTarEnd, Kind::TooLarge},
             {"checksum", badSum + kTarEnd, Kind::Malformed},
             {"no magic (v7)", tarEntry("seq", "1", '0', at(257, std::string(8, '\0'))) + kTarEnd, Kind::Malformed},
             {"other magic", tarEntry("seq", "1", '0', at(257, std::string("ustar\0" "01", 8))) + kTarEnd, Kind::Malformed},
             {"data cut short", tarHeader("big", 600) + std::string(100, 'x'), Kind::Malformed},
             {"no end blocks", seq, Kind::Malformed},
             {"one end block", seq + std::string(512, '\0'), Kind::Malformed},
             {"padding not zero", dirtyPad + kTarEnd, Kind::Malformed},
             {"bytes after the end", seq + kTarEnd + "x", Kind::Malformed},
             {"a file after the end", seq + kTarEnd + tarEntry("key.json", "{}"), Kind::Malformed},
             {"half a block", std::string(100, '\0'), Kind::Malformed},
         }) {
        SCOPED_TRACE(c.what);
        auto files = read(bytesOf(c.archive), kAllowed);
        ASSERT_FALSE(files) << c.what;
        // The kind is compared and the text only printed, so messages can be reworded without
        // touching the table.
        EXPECT_EQ(files.error().kind, c.kind) << files.error().text;
    }
}

}  // namespace
}  // namespace tarn::tar
