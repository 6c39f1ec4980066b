#pragma once
// Network addresses as text: the host:port split and literal IP addresses.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarn::net {

struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // the text after the last colon, unchecked
};

// Splits "host:port" or "[v6host]:port". Errors name the text and the reason:
// "address 192.168.50.1: missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> splitHostPort(std::string_view hostPort);

struct IP {
    bool v4 = false;                        // written in dotted decimal
    std::array<unsigned char, 16> bytes{};  // IPv6 bytes, or the four IPv4 bytes at the front
};

// A literal IP address without zone, as inet_pton reads it (dotted decimal without leading
// zeros or shorthand forms, or IPv6 text); nullopt for anything else, a text holding a NUL
// included.
std::optional<IP> parseIP(std::string_view text);

// The IPv4 address of a dotted-decimal or IPv4-mapped IPv6 literal.
std::optional<std::array<unsigned char, 4>> ipv4Of(const IP& ip);

}  // namespace tarn::net
