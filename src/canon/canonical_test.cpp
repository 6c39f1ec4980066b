/*
 * Checks Canonical against exact output bytes and exact error texts. The table tests loop over
 * pairs of input and wanted text, and SCOPED_TRACE tells which row failed, since all rows share
 * one check. Accepted values go through the helper canonical, which turns a failure into a marker
 * string; the rejection tests call Canonical directly because they need the error itself. The
 * static_asserts fix which C++ types Value accepts, so a break there stops the build and not a
 * test run.
 */
#include "canon/canonical.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarn::canon {
namespace {

// Kinds the ledger cannot take are not representable at all.
static_assert(!std::is_constructible_v<Value, unsigned>);
// A uint64_t past 9223372036854775807 has no int64 counterpart, so the deleted constructor turns
// the type away at compile time.
static_assert(!std::is_constructible_v<Value, std::uint64_t>);
static_assert(!std::is_constructible_v<Value, std::size_t>);
// Without its deleted overload a float would widen to double and be accepted.
static_assert(!std::is_constructible_v<Value, float>);
static_assert(std::is_constructible_v<Value, std::int32_t>);
static_assert(std::is_constructible_v<Value, long>);

// A failure is recorded without ending the test, so the remaining rows still run. The error text
// is streamed only when the check fails, so error() is not read from a good result.
std::string canonical(const Value& v) {
    auto got = Canonical(v);
    EXPECT_TRUE(got) << got.error().what();
    return got ? *got : "<error>";
}

// Both maps are listed in the reverse of byte order, so output in insertion order could not pass.
// The empty usdcWallet must still appear as a member, and the non-ASCII label must come out as raw
// UTF-8.
TEST(Canonical, PayloadMembersInByteOrder) {
    const Value payload = Map{
        {"v", 1},
        {"type", "heartbeat"},
        {"ts", std::int64_t{1734300000123}},
        {"seq", 42},
        {"chainId", 5680},
        {"body", Map{{"version", "1.0.0"},
                     {"usdcWallet", ""},
                     {"src", "tarn_ledger"},
                     {"role", "router"},
                     {"platform", "merlin-hnd"},
                     {"label", "AX86U 常开节点"}}},
        {"agent", "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
    };
    EXPECT_EQ(canonical(payload),
              R"({"agent":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",)"
              R"("body":{"label":"AX86U 常开节点","platform":"merlin-hnd","role":"router","src":"tarn_ledger",)"
              R"("usdcWallet":"","version":"1.0.0"},"chainId":5680,"seq":42,"ts":1734300000123,"type":"heartbeat","v":1})");
}

// In the key order row "B" (0x42) comes before "a" (0x61), and "a" before "ab" because a prefix
// sorts first.
TEST(Canonical, Structure) {
    struct Case { std::string_view name; Value in; std::string_view want; };
    const std::vector<Case> cases = {
        {"key order", Map{{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}}, R"({"B":2,"a":3,"ab":4,"b":1})"},
        // Raw byte order: non-ASCII lead bytes sort after every ASCII character.
        {"non-ascii key", Map{{"é", 1}, {"~", 2}, {"z", 3}}, R"({"z":3,"~":2,"é":1})"},
        {"escaped key", Map{{"a\"b", true}}, R"({"a\"b":true})"},
        {"empty map", Map{}, "{}"},
        {"empty list", List{}, "[]"},
        {"absent", Value{}, "null"},
        {"list of empty map and null", List{Map{}, nullptr}, "[{},null]"},
        {"booleans", List{true, false}, "[true,false]"},
        {"nested", List{Value{List{Value{List{}}}}, Map{{"x", List{1, "y"}}}}, R"([[[]],{"x":[1,"y"]}])"},
    };
    for (const auto& [name, in, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(canonical(in), want);
    }
}

TEST(Canonical, Strings) {
    struct Case { std::string in; std::string_view want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"<a&b>", R"("<a&b>")"},
             {std::string("\t\x01\xE2\x80\xA8", 5), R"("\t\u0001\u2028")"},
             {"\xE4\xB8", R"("\ufffd\ufffd")"},
             {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
             {"line\nend", R"("line\nend")"},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(canonical(in), want);
    }
}

// The 2^53 bound applies to doubles only; int64 and TextNumber values run to the full 64-bit
// limits. The double -0.0 loses its sign on the way through int64, while the text "-0" is copied
// as it stands.
TEST(Canonical, Integers) {
    struct Case { Value in; std::string_view want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {0, "0"},
             {-7, "-7"},
             {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
             {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
             {std::int32_t{-2147483647 - 1}, "-2147483648"},
             {5.0, "5"},
             {-0.0, "0"},
             {-3.0, "-3"},
             {9007199254740992.0, "9007199254740992"},
             {-9007199254740992.0, "-9007199254740992"},
             {TextNumber{"42"}, "42"},
             {TextNumber{"-7"}, "-7"},
             {TextNumber{"007"}, "007"},
             {TextNumber{"-0"}, "-0"},
             {TextNumber{"9223372036854775807"}, "9223372036854775807"},
             {TextNumber{"-9223372036854775808"}, "-9223372036854775808"},
         }) {
        SCOPED_TRACE(want);
        EXPECT_EQ(canonical(in), want);
    }
}

// 9007199254740994 is the next double after 2^53, as doubles are 2 apart there. "0x10" has none of
// the characters refused first, so it reaches the digit check and fails at x. 9223372036854775808
// still fits the unsigned accumulator and fails at the signed limit, while 18446744073709551616
// overflows the accumulator itself. The row with a newline and a quote shows that both are escaped
// wherever the error repeats the text.
TEST(Canonical, RejectedNumbers) {
    constexpr std::string_view kRange = "canon: number exceeds the integer range the ledger parses";
    struct Case { Value in; std::string_view err; };
    for (const auto& [in, err] : std::initializer_list<Case>{
             {1.5, "canon: non-integer number 1.5"},
             {-0.25, "canon: non-integer number -0.25"},
             {1234567.5, "canon: non-integer number 1.2345675e+06"},
             {std::nan(""), "canon: non-integer number NaN"},
             {std::numeric_limits<double>::infinity(), "canon: non-integer number +Inf"},
             {-std::numeric_limits<double>::infinity(), "canon: non-integer number -Inf"},
             {9007199254740994.0, kRange},
             {-9007199254740994.0, kRange},
             {1e300, kRange},
             {TextNumber{"1e3"}, R"(canon: non-integer json number "1e3")"},
             {TextNumber{"1.0"}, R"(canon: non-integer json number "1.0")"},
             {TextNumber{"+1"}, R"(canon: non-integer json number "+1")"},
             {TextNumber{""}, R"(canon: non-integer json number "")"},
             {TextNumber{"0x10"}, R"(canon: json number "0x10": parsing "0x10": invalid syntax)"},
             {TextNumber{"-"}, R"(canon: json number "-": parsing "-": invalid syntax)"},
             {TextNumber{" 1"}, R"(canon: json number " 1": parsing " 1": invalid syntax)"},
             {TextNumber{"1_000"}, R"(canon: json number "1_000": parsing "1_000": invalid syntax)"},
             {TextNumber{"9223372036854775808"},
              R"(canon: json number "9223372036854775808": parsing "9223372036854775808": value out of range)"},
             {TextNumber{"-9223372036854775809"},
              R"(canon: json number "-9223372036854775809": parsing "-9223372036854775809": value out of range)"},
             {TextNumber{"18446744073709551616"},
              R"(canon: json number "18446744073709551616": parsing "18446744073709551616": value out of range)"},
             {TextNumber{"1\n\"x"}, R"(canon: json number "1\n\"x": parsing "1\n\"x": invalid syntax)"},
         }) {
        SCOPED_TRACE(err);
        auto got = Canonical(in);
        // ASSERT ends the test here, so error() is read only from a failed result.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().what(), err);
    }
}

// The walk takes a, then b: 2 passes, 0.5 under c fails, and "1.0" after it is not reached. The
// text carries no path to the failing member, because the containers return the error unchanged.
TEST(Canonical, NestedErrorIsTheInnermostText) {
    const Value v = Map{{"a", 1}, {"b", List{2, Map{{"c", 0.5}}, TextNumber{"1.0"}}}};
    auto got = Canonical(v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), "canon: non-integer number 0.5");
}

}  // namespace
}  // namespace tarn::canon
