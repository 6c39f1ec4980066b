#pragma once
// For tests: tar entries built byte by byte, the way other writers lay them out (not by the
// code under test), so that a test can give any header field any value. Header-only.
#include <cstdio>
#include <functional>
#include <string>

namespace tarn::test {

// 512 bytes: a POSIX ustar header of a regular file (mode 0600, owner 0/0, devices 0); `edit`
// changes it before the checksum is set (six octal digits, NUL, space).
inline std::string tarHeader(const std::string& name, std::size_t size, char type = '0',
                             const std::function<void(std::string&)>& edit = {}) {
    std::string h(512, '\0');
    const auto put = [&](std::size_t at, std::string_view text) { h.replace(at, text.size(), text); };
    put(0, name.substr(0, 100));
    put(100, "0000600");
    put(108, "0000000");
    put(116, "0000000");
    char number[24];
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

// The header, the data and the zero padding to a whole block.
inline std::string tarEntry(const std::string& name, const std::string& data, char type = '0',
                            const std::function<void(std::string&)>& edit = {}) {
    return tarHeader(name, data.size(), type, edit) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

// An edit that writes bytes at an offset of the header.
inline std::function<void(std::string&)> tarField(std::size_t offset, std::string bytes) {
    return [offset, bytes](std::string& h) { h.replace(offset, bytes.size(), bytes); };
}

// The two zero blocks that end an archive.
inline const std::string kTarEnd(1024, '\0');

}  // namespace tarn::test
