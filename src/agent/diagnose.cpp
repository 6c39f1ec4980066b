/*
 * Builds one text by letting each section helper append to the same string, from sources in the
 * state directory, the environment and the paths the caller names. A configuration, check file or
 * log that cannot be read is noted in its place and the sections after it still follow. Diagnose
 * takes the shared key lock first and keeps it while the helpers run. The helpers for the check
 * file and the log copy lines without looking for secrets: these are removed at the very end, from
 * the whole text, so anything appended after that step would go out unfiltered.
 */
#include "agent/diagnose.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/attempt.hpp"
#include "agent/config_file.hpp"
#include "agent/history.hpp"
#include "agent/http.hpp"
#include "agent/redact.hpp"
#include "agent/state.hpp"
#include "agent/version.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "keystore/keydir.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

constexpr std::size_t kLogLines = 200;
// Sets how far before a file's end reading starts, 262144 bytes, so a log that has grown large is
// not loaded whole.
constexpr std::size_t kReadLimit = 256 * 1024;
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// A file of ours, at most kReadLimit bytes from its end; nullopt when it cannot be read.
std::optional<std::string> readTail(const std::string& path) {
    auto fd = files::openRegular(path, O_RDONLY, 0);
    if (!fd) return std::nullopt;
    const off_t size = ::lseek(fd->get(), 0, SEEK_END);
    if (size < 0) return std::nullopt;
    // A file of 300000 bytes is read from offset 37856. That may fall inside a line, so the first
    // line returned can be a fragment.
    const off_t from = size > static_cast<off_t>(kReadLimit) ? size - static_cast<off_t>(kReadLimit) : 0;
    if (::lseek(fd->get(), from, SEEK_SET) < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    // One read may return fewer bytes than asked, so only a count of 0 ends the loop. An
    // interrupted read is tried again; another error drops the text gathered so far.
    for (ssize_t n; (n = ::read(fd->get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Splits at newlines and drops them. A closing newline adds no empty last line, but a blank line
// inside is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string stamp(std::int64_t ms) {
    // Zero or less counts as no time recorded, which would otherwise print as a date around 1970.
    if (ms <= 0) return "never";
    return localTime(ms, "%Y/%m/%d %H:%M:%S");
}

// The proxy as the agent is given it, its password masked; the password itself, to be removed
// wherever else it may stand.
struct Proxy {
    std::string shown;
    std::string password;
};

// Finds the password between the first colon and the first at sign after the scheme:
// "user:pw@host:8080" is shown as "user:***@host:8080", with "pw" returned beside it.
Proxy maskedProxy(const std::string& proxy) {
    if (proxy.empty()) return {"none", ""};
    // The search starts behind "://", or the scheme's own colon would be taken for the one in
    // front of the password.
    const std::size_t start = proxy.find("://") == std::string::npos ? 0 : proxy.find("://") + 3;
    const std::size_t at = proxy.find('@', start);
    if (at == std::string::npos) return {proxy, ""};
    const std::size_t colon = proxy.find(':', start);
    // A colon behind the at sign belongs to the port, as in "user@host:8080": there is a user name
    // but no password to mask.
    if (colon == std::string::npos || colon > at) return {proxy, ""};
    return {proxy.substr(0, colon + 1) + "***" + proxy.substr(at), proxy.substr(colon + 1, at - colon - 1)};
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // An empty search text matches at every position, so the loop below would never end.
    if (what.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string platformLine() {
    utsname u{};
    if (::uname(&u) != 0) return "merlin-hnd (uname failed)";
    return std::string("merlin-hnd; ") + u.sysname + " " + u.release + " " + u.machine + "; " + u.version;
}

void section(std::string& out, std::string_view title) {
    out += "\n== ";
    out += title;
    out += '\n';
}

// The proxy and certificate lines do not depend on the loaded configuration, so they are printed
// even when loading fails.
void configuration(std::string& out, const statedir::Dir& dir, const Proxy& proxy) {
    section(out, "configuration");
    auto cfg = LoadConfig(dir);
    if (!cfg) {
        out += std::string(statedir::nameOf(statedir::File::Config)) + " cannot be read: " + cfg.error().text + "\n";
    } else {
        out += "label: " + cfg->label + "\n";
        out += "ledger: " + cfg->api + "\n";
        // The listen address is shown only when the beacon is switched on and has one; either
        // missing counts as off.
        out += "beacon: " + std::string(cfg->beacon && !cfg->listen.empty() ? cfg->listen : "off") + "\n";
        out += "public status: " + (cfg->publicStatus.empty() ? std::string("none") : cfg->publicStatus) + "\n";
    }
    out += "proxy (HTTPS_PROXY): " + proxy.shown + "\n";
    const std::string noproxy = noProxy();
    out += "no proxy for (NO_PROXY): " + (noproxy.empty() ? std::string("none") : noproxy) + "\n";
    const std::string ca = caFile();
    out += "trusted certificates: " + (ca.empty() ? std::string("no bundle found") : ca) +
           (caDir().empty() ? "" : " and " + caDir()) + "\n";
}

void identity(std::string& out, const statedir::Dir& dir) {
    section(out, "identity");
    const Persisted st = loadState(dir);
    const Attempt a = loadAttempt(dir);
    std::string address = a.address;
    // The address file wins over the attempt record, whose address serves only when the file
    // cannot be read. A blank file therefore shows as unknown.
    if (auto stored = dir.read(statedir::File::AddressTxt)) address = std::string(utf8::trimSpace(*stored));
    out += "address: " + (address.empty() ? std::string("unknown") : address) + "\n";
    out += "registered: " + std::string(st.registered ? "yes, as " + st.registeredLabel : "no") + "\n";
    out += "sequence number: " + std::to_string(st.seq) + "\n";
    out += "last accepted heartbeat: " + stamp(a.lastOkMs) + "\n";
    section(out, "last attempt (" + std::string(statedir::nameOf(statedir::File::Attempt)) + ")");
    out += encodeAttempt(a);
}

void lastDay(std::string& out, const std::string& publicStatus) {
    section(out, "last 24 hours");
    if (publicStatus.empty()) {
        out += "no public status path: no history kept\n";
        return;
    }
    const std::int64_t now = nowMillis();
    std::size_t attempts = 0, accepted = 0;
    // Counts failures by class; the map's order makes the list below come out sorted by name.
    std::map<std::string, std::size_t> classes;
    // Points into entries, which must stay alive and unchanged until the line about it is written.
    // Each later failure replaces it, so it ends on the last one in the history's order.
    const HistoryEntry* lastFailure = nullptr;
    const auto entries = loadHistory(statedir::historyCopyPath(publicStatus));
    for (const HistoryEntry& e : entries) {
        // Keeps entries from exactly 24 hours ago up to now. Those stamped later than now, as
        // after the clock was set back, are not counted.
        if (e.atMs < now - kDayMs || e.atMs > now) continue;
        ++attempts;
        if (e.ok) ++accepted;
        else {
            ++classes[e.failure];
            lastFailure = &e;
        }
    }
    out += std::to_string(accepted) + " of " + std::to_string(attempts) + " attempts accepted\n";
    if (lastFailure)
        out += "last failure: " + stamp(lastFailure->atMs) + " (" + lastFailure->failure + ", HTTP " +
               std::to_string(lastFailure->http) + ")\n";
    for (const auto& [name, count] : classes) out += "  " + name + ": " + std::to_string(count) + "\n";
}

void connectionCheck(std::string& out, const std::string& path) {
    section(out, "connection check");
    if (path.empty()) {
        out += "none run\n";
        return;
    }
    const auto text = readTail(path);
    if (!text) {
        out += "none run (" + path + " cannot be read)\n";
        return;
    }
    for (std::string line : linesOf(*text)) {
        if (line.ends_with(',')) line.pop_back();
        // Only lines that open a step object are copied. The last one may also carry the brackets
        // that close the list and the file: {"step":"x"}]} loses two characters and becomes
        // {"step":"x"}.
        if (line.starts_with("{\"step\":")) out += line.substr(0, line.ends_with("]}") ? line.size() - 2 : line.size()) + "\n";
    }
}

void logTail(std::string& out, const std::string& path) {
    section(out, "log (last " + std::to_string(kLogLines) + " lines)");
    if (path.empty()) {
        out += "no log given\n";
        return;
    }
    std::vector<std::string> lines;
    // The older file goes first to keep the lines in order, and its absence is not reported. With
    // 300 lines there and 150 in the current file, the cut below starts at 250: 50 old lines, then
    // all 150 new ones.
    if (auto older = readTail(path + ".1")) lines = linesOf(*older);
    if (auto current = readTail(path)) {
        for (std::string& l : linesOf(*current)) lines.push_back(std::move(l));
    } else {
        out += path + " cannot be read\n";
    }
    const std::size_t from = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) out += oneLine(lines[i], std::string::npos) + "\n";
}

// Whatever unlocks the key is removed from the bundle: the key's hex digits and the passphrase
// (read from key.pass even when the key cannot be unlocked).
Redactor secretsFor(const statedir::Dir& dir) {
    if (auto loaded = keystore::Load(dir)) return secretsOf(dir, loaded->key);
    // Without a loaded key there are no digits to search for, so only a readable passphrase is
    // registered.
    Redactor r;
    if (auto pass = dir.readSecret(statedir::File::KeyPass)) r.add(pass->view());
    return r;
}

}  // namespace

std::string Diagnose(const statedir::Dir& dir, const DiagnoseSources& sources) {
    // Lives until the function returns, which keeps the lock over every read below. A failed lock
    // does not stop the bundle; its error appears beside the state directory.
    const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    // The http proxy is used only when none is set for https.
    const Proxy proxy = maskedProxy(proxyFor("https").empty() ? proxyFor("http") : proxyFor("https"));
    std::string out = "tarn_ledger diagnostics\n";
    out += "version: " + std::string(AgentVersion) + "\n";
    out += "platform: " + platformLine() + "\n";
    out += "taken: " + stamp(nowMillis()) + " " + zoneOffset() + "\n";
    out += "state directory: " + dir.path() + (keys ? "" : " (" + keys.error().error.text + ")") + "\n";
    configuration(out, dir, proxy);
    identity(out, dir);
    auto cfg = LoadConfig(dir);
    lastDay(out, cfg ? cfg->publicStatus : "");
    connectionCheck(out, sources.checkPath);
    logTail(out, sources.logPath);
    const Redactor secrets = secretsFor(dir);
    // A password of a few characters would blank ordinary words: its line is masked above.
    return proxy.password.size() < 4 ? secrets.clean(out) : replaceAll(secrets.clean(out), proxy.password, kRedacted);
}

}  // namespace tarn::agent
