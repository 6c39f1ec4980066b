#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarn::agent {

// The agent's settings, stored as config.json in the state directory (config_file.hpp). Every
// reader and the one writer pass it through sanitize(), so the rest of the agent can trust
// each field.
struct Config {
    std::string label;
    std::string api;
    std::int32_t intervalSec = 0;
    bool beacon = false;
    std::string listen;
    std::string publicStatus;
    bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kListenError = "beacon listen must be a LAN IPv4 address on port 8765";

// The default label and API base, interval 300, beacon off, listen and public status empty.
Config defaultConfig();
// Applies every rule below; the interval is always 300 and an invalid beacon address turns
// the beacon off.
Config sanitize(Config cfg);
// Trimmed, without control characters and " $ ' \ `, at most 48 code points; the default
// label when nothing is left.
std::string SanitizeLabel(std::string_view label);
// The default or alternate ledger base, or a plain-http loopback URL; anything else gives
// the default. Trailing slashes are dropped.
std::string NormalizeAPI(std::string_view api);
// True for http://<loopback IP literal>[:port][/] and nothing more (no user, query, fragment).
bool loopbackAPI(std::string_view api);
// No error for "<IPv4 or IPv4-mapped IPv6, not 0.0.0.0>:8765"; the host:port split's own
// error when the text cannot be split, else kListenError.
Status ValidateListen(std::string_view listen);

// The first rule a beacon address breaks, for a verdict a page can put in its own words:
// not HOST:PORT at all, a dotted-decimal host with a leading zero in a part (192.168.050.1), a
// host that is not an IPv4 address, 0.0.0.0, a port other than 8765.
enum class ListenFault { None, Address, LeadingZero, NotIPv4, Unspecified, Port };
ListenFault listenFault(std::string_view listen);
// "", "address", "leading-zero", "not-ipv4", "unspecified", "port".
std::string_view listenReason(ListenFault fault);

// The proxy an admin gives the add-on (it reaches the agent as HTTPS_PROXY): [scheme://]
// [user[:password]@]host[:port], scheme http (the default), https, socks4, socks4a, socks5 or
// socks5h, a port of 1 to 65535, no path, query or fragment, no blank or control character.
enum class ProxyFault { None, Scheme, Host, Port, Syntax };
struct ProxyVerdict {
    std::string proxy;  // trimmed, "http://" added when no scheme was given, a final "/" dropped;
                        // "" for none or a refused one
    ProxyFault fault = ProxyFault::None;
};
ProxyVerdict judgeProxy(std::string_view typed);
// "", "scheme", "host", "port", "syntax".
std::string_view proxyReason(ProxyFault fault);

// The configuration that settings as typed would store, judged by the rules above, and what
// changed on the way: the one judge the web page asks before it saves.
struct Verdict {
    Config stored;              // sanitize(typed)
    bool labelChanged = false;  // the stored label differs from the label as typed
    bool apiChanged = false;    // the stored API base differs from the one as typed
    std::string listenError{};  // the beacon asked for and its address refused: ValidateListen's text
    ListenFault listenFault = ListenFault::None;  // ... and the rule it broke
    bool apiDefaulted = false;  // a ledger URL was typed that is not one the agent takes: the default goes in
    ProxyVerdict proxy{};       // the proxy as typed, judged
};
Verdict judge(const Config& typed, std::string_view proxy = {});
// One line of compact JSON, without line feed, strings escaped as in status.json:
// {"label":…,"labelChanged":…,"api":…,"apiChanged":…,"beacon":…,"listen":…,"listenError":…,
//  "listenReason":…,"apiReason":""|"default","proxy":…,"proxyReason":…}
std::string encodeVerdict(const Verdict& v);
}  // namespace tarn::agent
