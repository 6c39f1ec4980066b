// The sanitising rules every configuration value passes before it is used or stored.
#include "agent/config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/version.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

constexpr std::size_t kMaxLabelChars = 48;
constexpr std::string_view kBeaconPort = "8765";

bool removedFromLabel(char32_t cp) {
    switch (cp) {
        case U'"': case U'$': case U'\'': case U'\\': case U'`': case 0x7F:
            return true;
        default:
            return cp < 0x20;
    }
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out{text ? text : ""};
    curl_free(text);
    return out;
}

struct IP {
    bool v4 = false;                        // dotted decimal
    std::array<unsigned char, 16> bytes{};  // IPv6 bytes, or the four IPv4 bytes at the front
};

// A literal IP address without zone, as inet_pton accepts it (no leading zeros in IPv4).
std::optional<IP> parseIP(const std::string& text) {
    IP ip;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

// The IPv4 address of a dotted-decimal or IPv4-mapped IPv6 literal.
std::optional<std::array<unsigned char, 4>> ipv4Of(const IP& ip) {
    if (ip.v4) return std::array<unsigned char, 4>{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.bytes.data(), mappedPrefix, sizeof mappedPrefix) != 0) return std::nullopt;
    return std::array<unsigned char, 4>{ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]};
}

bool isLoopback(const IP& ip) {
    if (auto v4 = ipv4Of(ip)) return (*v4)[0] == 127;
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.bytes.data(), one, sizeof one) == 0;
}

struct HostPort {
    std::string host;
    std::string port;
};

Error addrError(std::string_view addr, std::string_view why) {
    std::string text;
    if (!addr.empty()) {
        text = "address ";
        text += addr;
        text += ": ";
    }
    text += why;
    return Error::msg(std::move(text));
}

// Splits "host:port" or "[v6host]:port"; the port follows the last colon.
Result<HostPort> splitHostPort(std::string_view hp) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    const std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail(addrError(hp, missingPort));
    std::string_view host;
    std::size_t noOpenFrom = 0, noCloseFrom = 0;
    if (hp[0] == '[') {
        const std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return fail(addrError(hp, "missing ']' in address"));
        if (end + 1 == hp.size()) return fail(addrError(hp, missingPort));
        if (end + 1 != colon) return fail(addrError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
        host = hp.substr(1, end - 1);
        noOpenFrom = 1;
        noCloseFrom = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail(addrError(hp, tooManyColons));
    }
    if (hp.find('[', noOpenFrom) != std::string_view::npos) return fail(addrError(hp, "unexpected '[' in address"));
    if (hp.find(']', noCloseFrom) != std::string_view::npos) return fail(addrError(hp, "unexpected ']' in address"));
    return HostPort{std::string{host}, std::string{hp.substr(colon + 1)}};
}

// The URL with a port made of digits taken out, for libcurl to parse: a URL's port is any run
// of digits, but libcurl refuses one above 65535. Whatever the port, the host decides.
std::string withoutDigitPort(std::string_view url) {
    const std::size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string{url};
    const std::size_t from = start + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const std::size_t colon = url.substr(from, end - from).rfind(':');
    if (colon == std::string_view::npos) return std::string{url};
    const std::string_view port = url.substr(from + colon + 1, end - (from + colon + 1));
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::string{url};
    std::string out{url};
    out.erase(from + colon + 1, port.size());
    return out;
}

}  // namespace

Config defaultConfig() {
    return Config{std::string{kDefaultLabel}, std::string{kDefaultAPI}, 300, false, "", ""};
}

std::string SanitizeLabel(std::string_view label) {
    const std::string_view trimmed = utf8::trimSpace(label);
    std::string kept;
    kept.reserve(trimmed.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < trimmed.size() && chars < kMaxLabelChars;) {
        const utf8::Decoded d = utf8::decode(trimmed, i);
        if (!removedFromLabel(d.cp)) {
            utf8::append(kept, d.cp);  // an invalid byte arrives here as U+FFFD
            ++chars;
        }
        i += d.len;
    }
    const std::string_view result = utf8::trimSpace(kept);
    if (result.empty() || !utf8::isValid(result)) return std::string{kDefaultLabel};
    return std::string{result};
}

std::string NormalizeAPI(std::string_view api) {
    std::string_view s = utf8::trimSpace(api);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s == kDefaultAPI || s == kAlternateAPI) return std::string{s};
    if (loopbackAPI(s)) return std::string{s};
    return std::string{kDefaultAPI};
}

bool loopbackAPI(std::string_view api) {
    const std::string text = withoutDigitPort(api);
    CurlUrl url{curl_url(), &curl_url_cleanup};
    if (!url) return false;
    // PATH_AS_IS keeps "/a/.." from being folded into "/"; DISALLOW_USER rejects any user part.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_DISALLOW_USER) != CURLUE_OK)
        return false;
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme || utf8::asciiLower(*scheme) != "http") return false;
    for (CURLUPart absent : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                             CURLUPART_FRAGMENT, CURLUPART_ZONEID})
        if (urlPart(url.get(), absent)) return false;
    const auto path = urlPart(url.get(), CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") return false;
    auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return false;
    // The authority must follow "scheme://" directly ("http:/127.0.0.1" is not a host URL).
    std::string_view rest = api.substr(scheme->size());
    if (!rest.starts_with("://")) return false;
    rest.remove_prefix(3);
    if (host->front() == '[' && host->back() == ']') {
        if (!rest.starts_with('[')) return false;
        *host = host->substr(1, host->size() - 2);
    } else if (!rest.starts_with(*host)) {
        // libcurl rewrites shorthand IPv4 forms (127.1, 2130706433, 0x7f.1) into dotted decimal;
        // only an address written out in dotted decimal counts as a literal here.
        return false;
    }
    const auto ip = parseIP(*host);
    return ip && isLoopback(*ip);
}

Status ValidateListen(std::string_view listen) {
    auto split = splitHostPort(listen);
    if (!split) return fail(split.error());
    const auto ip = parseIP(split->host);
    const auto v4 = ip ? ipv4Of(*ip) : std::nullopt;
    const bool unspecified = v4 && (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
    if (split->port != kBeaconPort || !v4 || unspecified) return fail(std::string{kListenError});
    return {};
}

Config sanitize(Config cfg) {
    cfg.Label = SanitizeLabel(cfg.Label);
    cfg.API = NormalizeAPI(cfg.API);
    cfg.IntervalSec = 300;
    cfg.Listen = std::string{utf8::trimSpace(cfg.Listen)};
    if (cfg.Beacon && !ValidateListen(cfg.Listen)) {
        cfg.Beacon = false;
        cfg.Listen.clear();
    }
    cfg.PublicStatus = std::string{utf8::trimSpace(cfg.PublicStatus)};
    return cfg;
}

}  // namespace tarn::agent
