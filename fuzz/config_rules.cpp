// The configuration's value rules (agent/config.hpp), each given the input as its text.
//   - SanitizeLabel, NormalizeAPI and sanitize are idempotent: f(f(x)) == f(x);
//   - a label is valid UTF-8, trimmed, not empty, at most 48 code points, and holds none of the
//     removed characters (below U+0020, U+007F, " $ ' \ `);
//   - an API base is one of the two ledger bases or has the plain shape
//     http://<loopback IPv4 in dotted decimal, or [IPv6 text of ::1 or ::ffff:127.x.y.z]>[:digits]
//     (scheme in any case, nothing else: no NUL, path, user, query or fragment), and every
//     input of that shape (after trimming and dropping trailing slashes) is kept as it is;
//   - ValidateListen accepts exactly <dotted IPv4, not 0.0.0.0>:8765 and the same host in
//     brackets or as [IPv6 text of ::ffff:<that IPv4>]:8765;
//   - sanitize switches the beacon off and clears the address exactly when the address fails
//     ValidateListen.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/version.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

namespace {

namespace agent = tarn::agent;
namespace utf8 = tarn::utf8;

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Four decimal parts 0..255 without leading zeros, as inet_pton reads IPv4; the four bytes.
bool dottedIPv4(std::string_view s, unsigned char out[4]) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (!s.starts_with('.')) return false;
            s.remove_prefix(1);
        }
        std::size_t n = 0;
        while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
        if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
        const int v = std::stoi(std::string(s.substr(0, n)));
        if (v > 255) return false;
        out[part] = static_cast<unsigned char>(v);
        s.remove_prefix(n);
    }
    return s.empty();
}

// IPv6 text (hex digits, colons and dots only, no zone) and its sixteen bytes.
bool ipv6Text(std::string_view s, unsigned char out[16]) {
    if (s.empty() || s.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    return ::inet_pton(AF_INET6, std::string(s).c_str(), out) == 1;
}

bool mappedIPv4(const unsigned char a[16], unsigned char v4[4]) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, prefix, 12) != 0) return false;
    std::memcpy(v4, a + 12, 4);
    return true;
}

// http://HOST[:digits] with a loopback HOST, nothing more.
bool loopbackShape(std::string_view url) {
    if (url.size() < 7 || utf8::asciiLower(url.substr(0, 7)) != "http://") return false;
    std::string_view rest = url.substr(7);
    std::string_view host = rest;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    const std::string_view port = rest.substr(host.size());
    if (!port.empty() && !(port.starts_with(':') && digits(port.substr(1)))) return false;
    unsigned char v4[4], v6[16];
    if (host.starts_with('[')) {
        if (!ipv6Text(host.substr(1, host.size() - 2), v6)) return false;
        static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(v6, one, 16) == 0 || (mappedIPv4(v6, v4) && v4[0] == 127);
    }
    return dottedIPv4(host, v4) && v4[0] == 127;
}

// <IPv4>:8765, [<IPv4>]:8765 or [<IPv6 text of ::ffff:IPv4>]:8765, the IPv4 not 0.0.0.0.
bool listenShape(std::string_view listen) {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos || listen.substr(colon + 1) != "8765") return false;
    std::string_view host = listen.substr(0, colon);
    unsigned char v4[4], v6[16];
    bool ok;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        ok = dottedIPv4(host, v4) || (ipv6Text(host, v6) && mappedIPv4(v6, v4));
    } else {
        ok = dottedIPv4(host, v4);
    }
    return ok && (v4[0] | v4[1] | v4[2] | v4[3]) != 0;
}

bool removedFromLabel(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || cp == U'"' || cp == U'$' || cp == U'\'' || cp == U'\\' || cp == U'`';
}

void checkLabel(std::string_view in) {
    const std::string label = agent::SanitizeLabel(in);
    FUZZ_CHECK(agent::SanitizeLabel(label) == label, label);
    FUZZ_CHECK(!label.empty() && utf8::isValid(label), label);
    FUZZ_CHECK(utf8::countCodePoints(label) <= 48, label);
    FUZZ_CHECK(utf8::trimSpace(label) == label, label);
    for (std::size_t i = 0; i < label.size();) {
        const utf8::Decoded d = utf8::decode(label, i);
        FUZZ_CHECK(!removedFromLabel(d.cp), label);
        i += d.len;
    }
}

void checkAPI(std::string_view in) {
    const std::string api = agent::NormalizeAPI(in);
    FUZZ_CHECK(agent::NormalizeAPI(api) == api, api);
    const bool base = api == agent::kDefaultAPI || api == agent::kAlternateAPI;
    FUZZ_CHECK(base || loopbackShape(api), api);
    FUZZ_CHECK(base || agent::loopbackAPI(api), api);

    std::string_view trimmed = utf8::trimSpace(in);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (loopbackShape(trimmed)) FUZZ_CHECK(api == trimmed, std::string(trimmed) + " became " + api);
}

void checkListen(std::string_view in) {
    const bool accepted = agent::ValidateListen(in).has_value();
    FUZZ_CHECK(accepted == listenShape(in), std::string(accepted ? "accepted: " : "refused: ") + std::string(in));
}

void checkSanitize(std::string_view in) {
    agent::Config cfg{std::string(in), std::string(in), 7, true, std::string(in), std::string(in)};
    const agent::Config once = agent::sanitize(cfg);
    FUZZ_CHECK(agent::sanitize(once) == once, std::string(in));
    FUZZ_CHECK(once.intervalSec == 300, std::string(in));
    FUZZ_CHECK(once.label == agent::SanitizeLabel(in) && once.api == agent::NormalizeAPI(in), std::string(in));
    const std::string_view trimmed = utf8::trimSpace(in);
    FUZZ_CHECK(once.publicStatus == trimmed, std::string(in));
    const bool valid = agent::ValidateListen(trimmed).has_value();
    FUZZ_CHECK(once.beacon == valid && once.listen == (valid ? trimmed : ""), std::string(in));

    cfg.beacon = false;
    const agent::Config off = agent::sanitize(cfg);
    FUZZ_CHECK(!off.beacon && off.listen == trimmed, std::string(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    checkLabel(in);
    checkAPI(in);
    checkListen(in);
    checkSanitize(in);
    return 0;
}
