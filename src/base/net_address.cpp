#include "base/net_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tarn::net {

namespace {

// An empty address drops the prefix and leaves the bare reason.
Error addressError(std::string_view address, std::string_view why) {
    std::string text;
    if (!address.empty()) {
        text = "address ";
        text += address;
        text += ": ";
    }
    text += why;
    return Error::msg(std::move(text));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hp) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    const std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail(addressError(hp, missingPort));
    std::string_view host;
    std::size_t noOpenFrom = 0, noCloseFrom = 0;
    // A colon was found, so hp has a first character.
    if (hp[0] == '[') {
        const std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return fail(addressError(hp, "missing ']' in address"));
        if (end + 1 == hp.size()) return fail(addressError(hp, missingPort));
        // In "[::1]:80" the bracket is at 4 and the last colon at 5, as required. "[::1]:80:90"
        // has its last colon at 8 and a colon at 5, so too many; "[::1]80" has '8' at 5, so the
        // port is missing.
        if (end + 1 != colon) return fail(addressError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
        host = hp.substr(1, end - 1);
        // The bracket searches below start past the accepted pair. Without a leading '[' they
        // start at 0, and a bracket anywhere is refused.
        noOpenFrom = 1;
        noCloseFrom = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail(addressError(hp, tooManyColons));
    }
    if (hp.find('[', noOpenFrom) != std::string_view::npos) return fail(addressError(hp, "unexpected '[' in address"));
    if (hp.find(']', noCloseFrom) != std::string_view::npos) return fail(addressError(hp, "unexpected ']' in address"));
    return HostPort{std::string{host}, std::string{hp.substr(colon + 1)}};
}

std::optional<IP> parseIP(std::string_view text) {
    // inet_pton reads up to the first NUL: a text that holds one is not one address.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s{text};
    IP ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::optional<std::array<unsigned char, 4>> ipv4Of(const IP& ip) {
    if (ip.v4) return std::array<unsigned char, 4>{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4-mapped address has ten zero bytes, then FF FF, then the IPv4 address in bytes 12 to
    // 15.
    if (std::memcmp(ip.bytes.data(), mappedPrefix, sizeof mappedPrefix) != 0) return std::nullopt;
    return std::array<unsigned char, 4>{ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]};
}

}  // namespace tarn::net
