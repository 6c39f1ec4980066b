#pragma once
// tar archives (POSIX ustar) of plain files only: a writer, and a reader that lets through
// nothing but plain files with the names and sizes its caller allows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/refusal.hpp"
#include "base/secret.hpp"

namespace tarn::tar {

inline constexpr std::size_t kBlock = 512;

struct File {
    std::string name;         // a plain name: no directory part
    std::uint32_t mode = 0;   // permission bits, at most 07777
    std::int64_t mtime = 0;   // seconds since the epoch
    Secret data;
};

// A name the reader accepts, and the largest size a file of that name may have.
struct Allowed {
    std::string_view name;
    std::size_t maxSize;
};

// A plain file name: 1 to 99 bytes, no '/', no NUL, not "." or "..".
bool plainName(std::string_view name);

// The files as a POSIX ustar archive: per file a header (magic "ustar", version "00", type '0',
// owner 0/0 without user or group names, no prefix, no link) and its data padded with zeros to
// whole blocks; two zero blocks at the end. Fails ("tar: ...") when a name is not plain, a mode
// is beyond 07777, or a size or time does not fit the header's octal fields.
Result<Secret> write(std::span<const File> files);

// The files of a tar stream, in archive order, each header checked whole before its data is
// taken. Malformed: a header whose checksum (unsigned sum) does not match, without the POSIX
// ("ustar\0" "00") or GNU ("ustar  \0") magic, data or end blocks cut short, padding or bytes
// after the end (other than zero blocks) that are not zero. Unsafe: any type but a regular file
// ('0' or NUL; so no links, directories, devices, FIFOs, GNU long names or pax headers), a name
// that is not plain or not allowed, a name given twice, a prefix, a link name, a numeric field
// that is not octal, a device number, text after a field's end. TooLarge: a file beyond its
// name's size.
Checked<std::vector<File>> read(std::span<const std::uint8_t> bytes, std::span<const Allowed> allowed);

}  // namespace tarn::tar
