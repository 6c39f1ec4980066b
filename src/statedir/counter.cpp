#include "statedir/counter.hpp"

#include <charconv>
#include <limits>

#include "base/utf8.hpp"
#include "statedir/locks.hpp"

namespace tarn::statedir {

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

std::int64_t readSeq(const Dir& dir) {
    const auto bytes = dir.read(File::Seq);
    if (!bytes) return 0;
    std::int64_t value = 0;
    if (!parseInt64(utf8::trimSpace(*bytes), value) || value < 0) return 0;
    return value;
}

Status writeSeq(const Dir& dir, std::int64_t value) { return dir.write(File::Seq, std::to_string(value) + "\n"); }

Result<std::int64_t> nextSeq(const Dir& dir) {
    // A handle of its own on every call: flock excludes other open handles, so this also
    // serialises threads of one process.
    auto held = lockSeq(dir);
    if (!held) return fail(held.error().error);
    const std::int64_t next = seqAfter(readSeq(dir));
    if (Status wrote = writeSeq(dir, next); !wrote) return fail(wrote.error());
    return next;
}

}  // namespace tarn::statedir
