// The sanitising rules every configuration value passes before it is used or stored.
#include "agent/config.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/version.hpp"
#include "base/json_string.hpp"
#include "base/net_address.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

// Counted in code points, not bytes: 48 characters can take up to 192 bytes of UTF-8.
constexpr std::size_t kMaxLabelChars = 48;
constexpr std::string_view kBeaconPort = "8765";

// The printable ones are those with a meaning inside a shell's quotes. DEL and everything below
// 0x20 go as well, so a tab or line feed within a label disappears.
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
    // No flags, so no default port is filled in: a part that is not in the URL is nullopt, which
    // the checks for absent parts below rely on.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out{text ? text : ""};
    curl_free(text);
    return out;
}

bool isLoopback(const net::IP& ip) {
    if (auto v4 = net::ipv4Of(ip)) return (*v4)[0] == 127;
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.bytes.data(), one, sizeof one) == 0;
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
    // Filled by position, so these values must keep the order of Config's members.
    return Config{std::string{kDefaultLabel}, std::string{kDefaultAPI}, 300, false, "", ""};
}

// Never returns an empty label: whatever leaves nothing over, such as "$$", gives the default one.
std::string SanitizeLabel(std::string_view label) {
    const std::string_view trimmed = utf8::trimSpace(label);
    std::string kept;
    kept.reserve(trimmed.size());
    std::size_t chars = 0;
    // Only kept characters count toward the limit, so removed ones do not shorten the label.
    // Decoding goes by whole characters, so the cut never splits one.
    for (std::size_t i = 0; i < trimmed.size() && chars < kMaxLabelChars;) {
        const utf8::Decoded d = utf8::decode(trimmed, i);
        if (!removedFromLabel(d.cp)) {
            utf8::append(kept, d.cp);  // an invalid byte arrives here as U+FFFD
            ++chars;
        }
        i += d.len;
    }
    // Trimmed again because removing characters can bring spaces to the ends: a label typed as "
    // Home " with the quotes included is now Home with a space on either side. The cut at the
    // limit can leave one too.
    const std::string_view result = utf8::trimSpace(kept);
    if (result.empty() || !utf8::isValid(result)) return std::string{kDefaultLabel};
    return std::string{result};
}

// The result has no trailing slash, so callers can append a path such as "/health". The two known
// addresses must match exactly, and everything else that is not a loopback URL gives the default.
std::string NormalizeAPI(std::string_view api) {
    std::string_view s = utf8::trimSpace(api);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s == kDefaultAPI || s == kAlternateAPI) return std::string{s};
    if (loopbackAPI(s)) return std::string{s};
    return std::string{kDefaultAPI};
}

// Two readings must agree: libcurl's parse rules out unwanted parts, then the text itself is taken
// apart, because that text is what NormalizeAPI returns.
bool loopbackAPI(std::string_view api) {
    // The URL is checked as the text that will be used, not as libcurl reports it: C APIs read
    // it up to a NUL, and libcurl reports an empty query, fragment, user or port as absent
    // ("http://127.0.0.1:8080#" would post to "/"), so those characters are refused outright.
    if (api.find_first_of(std::string_view("?#@\0", 4)) != std::string_view::npos) return false;
    // Only libcurl sees the URL without its port; the checks on the authority below go back to
    // `api`.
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
    // libcurl reports "/" for a URL without a path, so both forms pass.
    const auto path = urlPart(url.get(), CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") return false;

    // The authority must follow "scheme://" directly ("http:/127.0.0.1" is not a host URL) and,
    // as written, be an IP literal, optionally with a colon and digits: libcurl rewrites
    // shorthand IPv4 forms (127.1, 2130706433, 0x7f.1, 127.0.0.00) into dotted decimal, and
    // only an address written out in dotted decimal counts as a literal here.
    std::string_view rest = api.substr(scheme->size());
    if (!rest.starts_with("://")) return false;
    rest.remove_prefix(3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::string_view remainder = rest.substr(authority.size());
    if (!remainder.empty() && remainder != "/") return false;
    std::string_view host = authority, port;
    bool bracketed = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 1);
        bracketed = true;
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // The first colon splits an unbracketed authority, so a bare "::1" gives an empty host and
        // the port text "::1", which fails the digit test below.
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (!port.empty()) {
        // Reached by text directly behind a bracket, as in "[::1]8080".
        if (port.front() != ':') return false;
        port.remove_prefix(1);  // a port, once announced by its colon, is one or more digits
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    const auto ip = net::parseIP(host);
    return ip && ip->v4 != bracketed && isLoopback(*ip);
}

namespace {

// Four dot-separated decimal parts of at most 255, one of them written with a leading zero: an
// address an admin meant, which inet_pton (and so the beacon) does not take.
bool leadingZeroIPv4(std::string_view host) {
    bool zero = false;
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The limit of three digits also keeps std::stoi below from throwing.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (std::stoi(std::string(part)) > 255) return false;
        zero = zero || (part.size() > 1 && part.front() == '0');
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return zero && parts == 3;
}

}  // namespace

ListenFault listenFault(std::string_view listen) {
    auto split = net::splitHostPort(listen);
    if (!split) return ListenFault::Address;
    const auto ip = net::parseIP(split->host);
    const auto v4 = ip ? net::ipv4Of(*ip) : std::nullopt;
    if (!v4) return leadingZeroIPv4(split->host) ? ListenFault::LeadingZero : ListenFault::NotIPv4;
    if ((*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0) return ListenFault::Unspecified;
    // Compared as text with the one port allowed.
    if (split->port != kBeaconPort) return ListenFault::Port;
    return ListenFault::None;
}

// The switch has no default, so a compiler can warn when a new fault has no code here. The last
// return serves values outside the enum.
std::string_view listenReason(ListenFault fault) {
    switch (fault) {
        case ListenFault::None: return "";
        case ListenFault::Address: return "address";
        case ListenFault::LeadingZero: return "leading-zero";
        case ListenFault::NotIPv4: return "not-ipv4";
        case ListenFault::Unspecified: return "unspecified";
        case ListenFault::Port: return "port";
    }
    return "";
}

// Text that does not split into host and port keeps the splitter's own message; all other faults
// share one text, and listenFault tells them apart.
Status ValidateListen(std::string_view listen) {
    auto split = net::splitHostPort(listen);
    if (!split) return fail(split.error());
    if (listenFault(listen) != ListenFault::None) return fail(std::string{kListenError});
    return {};
}

Config sanitize(Config cfg) {
    cfg.label = SanitizeLabel(cfg.label);
    cfg.api = NormalizeAPI(cfg.api);
    // The interval is fixed: whatever the configuration says, 300 is used.
    cfg.intervalSec = 300;
    cfg.listen = std::string{utf8::trimSpace(cfg.listen)};
    // A beacon without a valid address is switched off as a whole, so an enabled beacon always has
    // a listen address that passed. While the beacon is off, the address is only trimmed and may
    // be invalid.
    if (cfg.beacon && !ValidateListen(cfg.listen)) {
        cfg.beacon = false;
        cfg.listen.clear();
    }
    cfg.publicStatus = std::string{utf8::trimSpace(cfg.publicStatus)};
    return cfg;
}

// Empty input is no fault, as it means no proxy. Otherwise the result is the typed text with a
// scheme added if needed and one trailing slash dropped.
ProxyVerdict judgeProxy(std::string_view typed) {
    const std::string_view trimmed = utf8::trimSpace(typed);
    if (trimmed.empty()) return {};
    const auto refused = [](ProxyFault f) { return ProxyVerdict{"", f}; };
    // Goes through the text before any parsing, so white space inside it, control characters and
    // invalid UTF-8 are refused as syntax.
    for (std::size_t i = 0; i < trimmed.size();) {
        const utf8::Decoded d = utf8::decode(trimmed, i);
        if (!d.valid || utf8::isControl(d.cp) || utf8::isSpace(d.cp)) return refused(ProxyFault::Syntax);
        i += d.len;
    }
    std::string text{trimmed};
    if (text.find("://") == std::string::npos) text = "http://" + text;
    if (text.ends_with('/')) text.pop_back();
    // Lowered for the comparison only; the text returned keeps the scheme as typed.
    const std::string scheme = utf8::asciiLower(text.substr(0, text.find("://")));
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes))
        return refused(ProxyFault::Scheme);
    // The port as written: digits from 1 to 65535 once a colon announces it.
    const std::size_t from = text.find("://") + 3;
    const std::size_t at = text.rfind('@');
    const std::size_t hostStart = at == std::string::npos || at < from ? from : at + 1;
    const std::string_view authority = std::string_view(text).substr(hostStart, text.find_first_of("/?#", hostStart) - hostStart);
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon before the closing bracket is part of an IPv6 address, so "[::1]" has no port to
    // check.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        const std::string_view port = authority.substr(colon + 1);
        // The length is tested before std::stoi, which therefore gets at most five digits and
        // cannot overflow.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
            return refused(ProxyFault::Port);
    }
    CurlUrl url{curl_url(), &curl_url_cleanup};
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
        const std::string_view host = colon != std::string_view::npos && (close == std::string_view::npos || colon > close)
                                          ? authority.substr(0, colon)
                                          : authority;
        return refused(host.empty() ? ProxyFault::Host : ProxyFault::Syntax);
    }
    const auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return refused(ProxyFault::Host);
    const auto path = urlPart(url.get(), CURLUPART_PATH);
    if ((path && !path->empty() && *path != "/") || urlPart(url.get(), CURLUPART_QUERY) ||
        urlPart(url.get(), CURLUPART_FRAGMENT))
        return refused(ProxyFault::Syntax);
    return {std::move(text), ProxyFault::None};
}

std::string_view proxyReason(ProxyFault fault) {
    switch (fault) {
        case ProxyFault::None: return "";
        case ProxyFault::Scheme: return "scheme";
        case ProxyFault::Host: return "host";
        case ProxyFault::Port: return "port";
        case ProxyFault::Syntax: return "syntax";
    }
    return "";
}

// Shows what sanitize would store next to what was typed, with the reasons sanitize itself does
// not return.
Verdict judge(const Config& typed, std::string_view proxy) {
    Verdict v{sanitize(typed)};
    v.labelChanged = v.stored.label != typed.label;
    v.apiChanged = v.stored.api != typed.api;
    std::string_view api = utf8::trimSpace(typed.api);
    while (api.ends_with('/')) api.remove_suffix(1);
    v.apiDefaulted = !api.empty() && api != v.stored.api;
    v.proxy = judgeProxy(proxy);
    // Looks at the typed values, because sanitize has already cleared the beacon and its address
    // in v.stored when the address was bad.
    if (typed.beacon) {
        const std::string_view listen = utf8::trimSpace(typed.listen);
        if (Status valid = ValidateListen(listen); !valid) {
            v.listenError = valid.error().text;
            v.listenFault = listenFault(listen);
        }
    }
    return v;
}

// Reasons are short codes and "" means no fault, so a reader can test them without parsing the
// message in listenError.
std::string encodeVerdict(const Verdict& v) {
    const auto text = [](std::string_view s) { return json::quote(s, json::Html::Escape); };
    const auto flag = [](bool b) { return std::string{b ? "true" : "false"}; };
    return "{\"label\":" + text(v.stored.label) + ",\"labelChanged\":" + flag(v.labelChanged) +
           ",\"api\":" + text(v.stored.api) + ",\"apiChanged\":" + flag(v.apiChanged) +
           ",\"beacon\":" + flag(v.stored.beacon) + ",\"listen\":" + text(v.stored.listen) +
           ",\"listenError\":" + text(v.listenError) + ",\"listenReason\":" + text(listenReason(v.listenFault)) +
           ",\"apiReason\":" + text(v.apiDefaulted ? "default" : "") + ",\"proxy\":" + text(v.proxy.proxy) +
           ",\"proxyReason\":" + text(proxyReason(v.proxy.fault)) + "}";
}

}  // namespace tarn::agent
