#include "agent/seq.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
bool parseInt64(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
    }
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::optional<std::int64_t> parseCounter(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    if (!parseInt64(text, value)) return std::nullopt;
    return value;
}

std::int64_t seqAfter(std::int64_t current) {
    if (current == std::numeric_limits<std::int64_t>::max()) return 1;
    const std::int64_t next = current + 1;
    return next <= 0 ? 1 : next;
}

std::int64_t readSeq(const std::string& dir) {
    const auto bytes = files::readFile(files::join(dir, "seq"));
    if (!bytes) return 0;
    std::int64_t value = 0;
    if (!parseInt64(utf8::trimSpace(*bytes), value) || value < 0) return 0;
    return value;
}

Result<UniqueFd> lockSeq(const std::string& dir) {
    return files::lockFile(files::join(dir, "seq.lock"), files::LockMode::Exclusive);
}

Result<std::int64_t> nextSeq(const std::string& dir) {
    // A handle of its own on every call: flock excludes other open handles, so this also
    // serialises threads of one process.
    auto held = lockSeq(dir);
    if (!held) return fail(held.error());
    const std::int64_t next = seqAfter(readSeq(dir));
    if (Status wrote = files::atomicWrite(files::join(dir, "seq"), std::to_string(next) + "\n", 0600); !wrote)
        return fail(wrote.error());
    return next;
}

}  // namespace tarn::agent
