/*
 * Turns files into a ustar byte stream and back, working in whole 512-byte blocks. Writing fills a
 * zeroed header per file, adds the checksum last, then appends the data and its padding. Reading
 * walks the stream with one offset: each header must pass readHeader before its size is used to
 * find the data, and the first zero block ends the walk. Both directions share the same field
 * offsets and name rule. The first failure returns at once, so no partial archive or list comes
 * out.
 */
#include "base/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/quote.hpp"

namespace tarn::tar {

namespace {

// The fields of a ustar header: offset and width.
struct Span {
    std::size_t at, width;
};
// Together with the type byte at 156 these cover the whole block: kRest runs from 345 to 345 + 167
// = 512. Reader and writer both index by them.
constexpr Span kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32}, kGname{297, 32},
    kDevMajor{329, 8}, kDevMinor{337, 8}, kRest{345, 167};  // prefix, then the block's padding
constexpr std::size_t kType = 156;

using Block = std::span<const std::uint8_t, kBlock>;

std::string_view field(Block b, Span s) { return {reinterpret_cast<const char*>(b.data()) + s.at, s.width}; }

// True for an empty range, which read relies on when a file fills its last block and has no
// padding.
bool allZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return c == 0; });
}

bool allZero(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// A ustar number: optional leading spaces, octal digits, then only NULs and spaces to the end
// of the field. nullopt for anything else (base-256, signs, text).
std::optional<std::uint64_t> octal(std::string_view f) {
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    // Marks where the digits start, so a field without a single digit is told apart from a zero.
    // Three spaces, 600, a space and a NUL give 6 * 64 = 384, which is 0600.
    const std::size_t first = i;
    // The widest field passed in has 12 characters, at most 36 bits, so value cannot overflow.
    std::uint64_t value = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) value = value * 8 + static_cast<std::uint64_t>(f[i] - '0');
    if (i == first) return std::nullopt;
    for (; i < f.size(); ++i)
        if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
    return value;
}

// A text field: ends with a NUL inside the field, only NULs after it. Returns the text.
std::optional<std::string_view> text(std::string_view f) {
    // A field filled to its last byte has no NUL and is refused, so a name holds at most 99 bytes.
    // A field of NULs gives empty text.
    const std::size_t end = f.find('\0');
    if (end == std::string_view::npos || !allZero(f.substr(end))) return std::nullopt;
    return f.substr(0, end);
}

// Sums the bytes as unsigned and counts the checksum field as eight spaces whatever it holds, so
// the result is the same before and after the sum is stored. The largest result, 504 * 255 + 8 *
// 32 = 128776, fits six octal digits, so write need not test that putOctal call.
unsigned checksum(Block b) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= kChecksum.at && i < kChecksum.at + kChecksum.width) ? ' ' : b[i];
    return sum;
}

std::string typeName(char type) {
    switch (type) {
        case '1': return "a hard link";
        case '2': return "a symbolic link";
        case '3': return "a character device";
        case '4': return "a block device";
        case '5': return "a directory";
        case '6': return "a FIFO";
        case '7': return "a contiguous file";
        case 'L': return "a GNU long name";
        case 'K': return "a GNU long link name";
        case 'x': return "a pax header";
        case 'g': return "a pax global header";
        default: return "of type " + quoteLiteral(std::string_view(&type, 1));
    }
}

// The checks of one header before its data is looked at.
struct Header {
    std::string name;
    std::uint32_t mode;
    std::int64_t mtime;
    std::size_t size;
};

// Order matters here: checksum and magic decide whether this is a header at all (Malformed), and
// only then are single fields judged (Unsafe, TooLarge). The type is tested before the name, so a
// pax or GNU extension entry is reported by its type.
Checked<Header> readHeader(Block b, std::span<const Allowed> allowed) {
    using Kind = Refusal::Kind;
    const auto sum = octal(field(b, kChecksum));
    if (!sum || *sum != checksum(b)) return refuse(Kind::Malformed, "tar: header checksum does not match");
    // The explicit lengths are needed where a NUL is part of the value; a plain literal would stop
    // at it.
    const bool posix = field(b, kMagic) == std::string_view("ustar\0", 6) && field(b, kVersion) == "00";
    const bool gnu = field(b, kMagic) == "ustar " && field(b, kVersion) == std::string_view(" \0", 2);
    if (!posix && !gnu) return refuse(Kind::Malformed, "tar: not a ustar header");

    const auto rawName = text(field(b, kName));
    // Messages quote the name; when it has no proper end, the whole 100-byte field is quoted
    // instead.
    const std::string shown = quoteLiteral(rawName ? *rawName : field(b, kName));
    const char type = static_cast<char>(b[kType]);
    if (type != '0' && type != '\0') return refuse(Kind::Unsafe, "tar: entry " + shown + " is " + typeName(type));
    if (!rawName || !plainName(*rawName)) return refuse(Kind::Unsafe, "tar: entry " + shown + " is not a plain file name");
    const auto rule = std::find_if(allowed.begin(), allowed.end(), [&](const Allowed& a) { return a.name == *rawName; });
    if (rule == allowed.end()) return refuse(Kind::Unsafe, "tar: entry " + shown + " is not a file of this archive");
    if (!allZero(field(b, kLinkName))) return refuse(Kind::Unsafe, "tar: entry " + shown + " names a link");
    if (!allZero(field(b, kRest))) return refuse(Kind::Unsafe, "tar: entry " + shown + " has a name prefix or extra fields");

    const auto mode = octal(field(b, kMode));
    const auto uid = octal(field(b, kUid));
    const auto gid = octal(field(b, kGid));
    const auto size = octal(field(b, kSize));
    const auto mtime = octal(field(b, kMtime));
    if (!mode || !uid || !gid || !size || !mtime || !text(field(b, kUname)) || !text(field(b, kGname)))
        return refuse(Kind::Unsafe, "tar: entry " + shown + " has a malformed header field");
    // A field of NULs holds no digits, so octal gives nullopt for it and allZero has to let it
    // pass. Any other nullopt also differs from 0 and is refused.
    for (Span dev : {kDevMajor, kDevMinor}) {
        const auto number = octal(field(b, dev));
        if (!allZero(field(b, dev)) && number != 0u)
            return refuse(Kind::Unsafe, "tar: entry " + shown + " has a device number");
    }
    if (*size > rule->maxSize)
        return refuse(Kind::TooLarge, "tar: " + shown + " is larger than " + std::to_string(rule->maxSize) + " bytes");
    // Mode bits above 07777 are dropped, so 0100644 comes out as 0644. The size cast loses
    // nothing, as the size is at most maxSize.
    return Header{std::string(*rawName), static_cast<std::uint32_t>(*mode & 07777), static_cast<std::int64_t>(*mtime),
                  static_cast<std::size_t>(*size)};
}

// value as `digits` octal digits and a NUL at `f`; false when it does not fit.
bool putOctal(std::span<std::uint8_t> header, Span f, std::uint64_t value) {
    // One character is kept for the NUL: a width of 12 leaves 11 digits, or 33 bits, so sizes up
    // to 8589934591 fit.
    const std::size_t digits = f.width - 1;
    // Shifting a 64-bit value by 64 or more is undefined. 22 digits hold 66 bits, so any value
    // fits and the shift is skipped.
    if (digits < 22 && value >> (3 * digits) != 0) return false;
    // Fills from the last digit back, which gives leading zeros: 0644 in a field 8 wide becomes
    // 0000644.
    for (std::size_t i = digits; i-- > 0; value >>= 3) header[f.at + i] = static_cast<std::uint8_t>('0' + (value & 7));
    header[f.at + digits] = '\0';
    return true;
}

}  // namespace

bool plainName(std::string_view name) {
    // The size limit leaves room for the NUL that text looks for. The length 2 keeps the NUL in
    // the search set.
    return !name.empty() && name.size() < kName.width && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<Secret> write(std::span<const File> files) {
    Secret out;
    for (const File& f : files) {
        if (!plainName(f.name)) return fail("tar: " + quoteLiteral(f.name) + " is not a plain file name");
        // Zeroed so that a NUL ends the name and the link, owner name and prefix fields stay
        // empty.
        std::array<std::uint8_t, kBlock> header{};
        std::memcpy(header.data() + kName.at, f.name.data(), f.name.size());
        const bool fits = f.mode <= 07777 && f.mtime >= 0 && putOctal(header, kMode, f.mode) &&
                          putOctal(header, kUid, 0) && putOctal(header, kGid, 0) &&
                          putOctal(header, kSize, f.data.size()) &&
                          putOctal(header, kMtime, static_cast<std::uint64_t>(f.mtime)) &&
                          putOctal(header, kDevMajor, 0) && putOctal(header, kDevMinor, 0);
        if (!fits) return fail("tar: " + quoteLiteral(f.name) + " does not fit a ustar header");
        header[kType] = '0';
        std::memcpy(header.data() + kMagic.at, "ustar\0" "00", 8);
        // The checksum: six digits, a NUL and a space, summed with its own field as spaces.
        putOctal(header, {kChecksum.at, 7}, checksum(header));
        header[kChecksum.at + 7] = ' ';
        out.append({reinterpret_cast<const char*>(header.data()), header.size()});
        out.append(f.data.view());
        // A size of 7 adds 505 zeros; a size of 0 or 512 adds none, thanks to the outer modulo.
        out.append(std::string((kBlock - f.data.size() % kBlock) % kBlock, '\0'));
    }
    out.append(std::string(2 * kBlock, '\0'));
    return out;
}

Checked<std::vector<File>> read(std::span<const std::uint8_t> bytes, std::span<const Allowed> allowed) {
    using Kind = Refusal::Kind;
    std::vector<File> files;
    std::size_t at = 0;
    for (;;) {
        // Each step forward is checked against the bytes left, so at never passes the end and the
        // subtraction cannot wrap.
        if (bytes.size() - at < kBlock) return refuse(Kind::Malformed, "tar: cut short");
        const Block b = bytes.subspan(at).first<kBlock>();
        // at stays on this zero block, so the end check below counts it as one of the two.
        if (allZero(b)) break;
        auto header = readHeader(b, allowed);
        if (!header) return std::unexpected(std::move(header.error()));
        if (std::any_of(files.begin(), files.end(), [&](const File& f) { return f.name == header->name; }))
            return refuse(Kind::Unsafe, "tar: " + quoteLiteral(header->name) + " is in the archive twice");
        at += kBlock;
        // Rounds up to whole blocks: 600 becomes 1024, 512 stays 512 and 0 stays 0.
        const std::size_t padded = (header->size + kBlock - 1) / kBlock * kBlock;
        if (bytes.size() - at < padded) return refuse(Kind::Malformed, "tar: " + quoteLiteral(header->name) + " is cut short");
        if (!allZero(bytes.subspan(at + header->size, padded - header->size)))
            return refuse(Kind::Malformed, "tar: the padding after " + quoteLiteral(header->name) + " is not zero");
        // The data is copied into its own Secret, so the files do not depend on bytes afterwards.
        files.push_back(File{std::move(header->name), header->mode, header->mtime,
                             Secret(bytes.data() + at, header->size)});
        at += padded;
    }
    // The end: two zero blocks, then nothing but zero blocks (writers pad to their record size).
    const std::span<const std::uint8_t> end = bytes.subspan(at);
    if (end.size() < 2 * kBlock) return refuse(Kind::Malformed, "tar: cut short before its end blocks");
    if (end.size() % kBlock != 0 || !allZero(end)) return refuse(Kind::Malformed, "tar: bytes after the end of the archive");
    return files;
}

}  // namespace tarn::tar
