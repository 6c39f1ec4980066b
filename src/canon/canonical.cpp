/*
 * Turns a Value tree into one line of JSON, or into an error about the first number it cannot
 * write. write picks a branch by the kind held in the variant, and writeList and writeMap call it
 * again for their members, so nesting depth is call depth. All append to one string owned by
 * Canonical. The first failure goes straight up through the levels, and the text gathered so far
 * is dropped there.
 */
#include "canon/canonical.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json_string.hpp"
#include "base/quote.hpp"
#include "canon/literal.hpp"

namespace tarn::canon {

namespace {

// The ledger parses numbers as doubles, so integers beyond 2^53 would not survive the trip.
constexpr double kLedgerIntegerLimit = 9007199254740992.0;

void jsonString(std::string& out, std::string_view s) { json::appendString(out, s, json::Html::Keep); }

// 24 bytes hold the longest value, the 20 characters of -9223372036854775808, so to_chars cannot
// run out of room. It writes no NUL, hence the append up to the returned end pointer.
void appendInt(std::string& out, std::int64_t i) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

// A signed 64-bit decimal: optional "-", then digits only. The error says which way it failed,
// checked digit by digit, so an overflow is reported even if a bad character follows it.
Status checkInt64(std::string_view text) {
    const auto syntax = [&] { return fail("parsing " + quoteLiteral(text) + ": invalid syntax"); };
    const auto range = [&] { return fail("parsing " + quoteLiteral(text) + ": value out of range"); };
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return syntax();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return syntax();
        // This test stops a product that would wrap; the one after the addition catches a sum that
        // did. For 18446744073709551616 the first 19 digits pass, then 18446744073709551610 + 6
        // wraps to 0, which is below n * 10.
        if (n > kMax / 10) return range();
        const std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (next < n * 10) return range();
        n = next;
    }
    const std::uint64_t magnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
    // The negative side reaches one further: -9223372036854775808 passes, 9223372036854775808 does
    // not.
    if (negative ? n > magnitudeLimit : n >= magnitudeLimit) return range();
    return {};
}

Status writeTextNumber(std::string& out, const TextNumber& n) {
    // 1e3 and 1.0 are refused for their spelling, though their values are whole.
    if (n.text.empty() || n.text.find_first_of(".eE+") != std::string::npos)
        return fail("canon: non-integer json number " + quoteLiteral(n.text));
    if (auto ok = checkInt64(n.text); !ok)
        return fail(Error::wrap("canon: json number " + quoteLiteral(n.text), ok.error()));
    out += n.text;  // byte for byte: "007" stays 007
    return {};
}

Status writeDouble(std::string& out, double d) {
    // Infinity equals its own trunc, so without isinf it would fall through to the range error
    // below.
    if (std::isnan(d) || std::isinf(d) || d != std::trunc(d))
        return fail("canon: non-integer number " + shortestDecimal(d));
    // 2^53 itself passes. The bound also keeps the cast below defined, since a double outside the
    // int64 range has no defined conversion.
    if (d > kLedgerIntegerLimit || d < -kLedgerIntegerLimit)
        return fail("canon: number exceeds the integer range the ledger parses");
    appendInt(out, static_cast<std::int64_t>(d));  // -0.0 becomes 0
    return {};
}

Status write(std::string& out, const Value& value);

Status writeList(std::string& out, const List& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        if (auto ok = write(out, list[i]); !ok) return ok;
    }
    out += ']';
    return {};
}

// std::map<std::string> already iterates in byte order (char_traits compares as unsigned char).
Status writeMap(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : map) {
        if (!first) out += ',';
        first = false;
        jsonString(out, key);
        out += ':';
        if (auto ok = write(out, member); !ok) return ok;
    }
    out += '}';
    return {};
}

Status write(std::string& out, const Value& value) {
    struct Writer {
        std::string& out;
        Status operator()(std::nullptr_t) const { out += "null"; return {}; }
        Status operator()(bool b) const { out += b ? "true" : "false"; return {}; }
        Status operator()(const std::string& s) const { jsonString(out, s); return {}; }
        Status operator()(const TextNumber& n) const { return writeTextNumber(out, n); }
        Status operator()(std::int64_t i) const { appendInt(out, i); return {}; }
        Status operator()(double d) const { return writeDouble(out, d); }
        Status operator()(const List& l) const { return writeList(out, l); }
        Status operator()(const Map& m) const { return writeMap(out, m); }
    };
    return std::visit(Writer{out}, value.v);
}

}  // namespace

Result<std::string> Canonical(const Value& v) {
    std::string out;
    if (auto ok = write(out, v); !ok) return fail(ok.error());
    return out;
}

}  // namespace tarn::canon
