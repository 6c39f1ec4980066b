#include "agent/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "statedir/dir.hpp"
#include "statedir/layout.hpp"

namespace tarn::agent {

namespace {

constexpr std::string_view kHead = "{\"entries\":[\n";
constexpr std::string_view kTail = "]}\n";
// A full file is about 14 KiB; anything much larger is not ours.
constexpr std::size_t kReadLimit = 64 * 1024;

// A word of the record's own: the type or the class, lower-case letters and dashes only, so
// that it needs no escape in JSON and no line of the file can hide another.
bool plainWord(std::string_view w) {
    if (w.size() > 32) return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

template <class Int>
bool takeInt(std::string_view& s, Int& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc{} || end == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
}

bool take(std::string_view& s, std::string_view literal) {
    if (!s.starts_with(literal)) return false;
    s.remove_prefix(literal.size());
    return true;
}

bool takeWord(std::string_view& s, std::string& out) {
    if (!take(s, "\"")) return false;
    const std::size_t end = s.find('"');
    if (end == std::string_view::npos || !plainWord(s.substr(0, end))) return false;
    out = std::string(s.substr(0, end));
    s.remove_prefix(end + 1);
    return true;
}

// One line as encodeHistory writes it, its trailing comma aside.
bool parseLine(std::string_view line, HistoryEntry& e) {
    if (line.ends_with(',')) line.remove_suffix(1);
    if (!take(line, "[") || !takeInt(line, e.atMs) || !take(line, ",") || !takeWord(line, e.type) ||
        !take(line, ","))
        return false;
    if (take(line, "true")) e.ok = true;
    else if (take(line, "false")) e.ok = false;
    else return false;
    return take(line, ",") && takeWord(line, e.failure) && take(line, ",") && takeInt(line, e.http) && line == "]" &&
           (e.type == "register" || e.type == "heartbeat" || e.type == "cycle");
}

std::string line(const HistoryEntry& e) {
    return "[" + std::to_string(e.atMs) + ",\"" + e.type + "\"," + (e.ok ? "true" : "false") + ",\"" + e.failure +
           "\"," + std::to_string(e.http) + "]";
}

}  // namespace

std::vector<HistoryEntry> loadHistory(const std::string& path) {
    std::vector<HistoryEntry> entries;
    // Read as a file of ours or not at all: a link, a FIFO or another user's file is passed over.
    auto fd = files::openRegular(path, O_RDONLY, 0);
    if (!fd) return entries;
    std::string text;
    char chunk[4096];
    for (ssize_t n; text.size() <= kReadLimit && (n = ::read(fd->get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return entries;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (text.size() > kReadLimit) return entries;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        HistoryEntry e;
        if (parseLine(std::string_view(text).substr(at, end - at), e)) entries.push_back(std::move(e));
        at = end + 1;
    }
    if (entries.size() > kHistoryLength) entries.erase(entries.begin(), entries.end() - kHistoryLength);
    return entries;
}

std::string encodeHistory(const std::vector<HistoryEntry>& entries) {
    std::string out{kHead};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += line(entries[i]);
        if (i + 1 < entries.size()) out += ',';
        out += '\n';
    }
    out += kTail;
    return out;
}

Status appendHistory(std::string_view publicStatus, const Attempt& a) {
    const std::string path = statedir::historyCopyPath(publicStatus);
    if (path.empty() || a.type.empty()) return {};
    std::vector<HistoryEntry> entries = loadHistory(path);
    HistoryEntry e{a.atMs, a.type, a.ok, a.failure, a.http};
    // Only the record's own words go into the file (see plainWord).
    if (!plainWord(e.type) || !plainWord(e.failure)) return {};
    entries.push_back(std::move(e));
    if (entries.size() > kHistoryLength) entries.erase(entries.begin(), entries.end() - kHistoryLength);
    return statedir::writePublicCopy(path, encodeHistory(entries));
}

}  // namespace tarn::agent
