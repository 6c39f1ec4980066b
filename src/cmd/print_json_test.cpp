/*
 * Checks the exact text of indentedJSON, final line feed included, and which inputs it refuses.
 * One test compares a whole nested document, the other runs small values through a table in which
 * an empty expectation means failure.
 */
#include "cmd/print_json.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

namespace tarn::cmd {
namespace {

TEST(IndentedJSON, NestedLayoutSortedKeysAndRawHtml) {
    // Members are listed out of order to prove the sorting: 'Z' (0x5a) comes before the lower-case
    // letters and the 0xc3 lead byte comes last. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so it shows that integers are not routed through one.
    const canon::Value v = canon::Map{
        {"v", 1},
        {"canonical", "{\"a\":\"<&>\"}"},
        {"messagePrefix", "TARN Agent Ledger v1\n"},
        {"ok", true},
        {"none", nullptr},
        {"list", canon::List{1, "x", canon::List{}, canon::Map{}}},
        {"nested", canon::Map{{"b", std::int64_t{9007199254740993}}, {"a", canon::TextNumber{"1.50"}}}},
        {"\xc3\xa9", -1},
        {"Z", false},
    };
    auto got = indentedJSON(v);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got,
              "{\n"
              "  \"Z\": false,\n"
              "  \"canonical\": \"{\\\"a\\\":\\\"<&>\\\"}\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"x\",\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"messagePrefix\": \"TARN Agent Ledger v1\\n\",\n"
              "  \"nested\": {\n"
              "    \"a\": 1.50,\n"
              "    \"b\": 9007199254740993\n"
              "  },\n"
              "  \"none\": null,\n"
              "  \"ok\": true,\n"
              "  \"v\": 1,\n"
              "  \"\xc3\xa9\": -1\n"
              "}\n");
}

TEST(IndentedJSON, Scalars) {
    struct Case {
        canon::Value in;
        std::string want;  // empty: an error
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The doubles sit on both sides of the format switch: 1e20 and 0.000001 stay plain, 1e21 and
    // 1e-7 take an exponent. The list around -inf shows that an error inside a container reaches
    // the caller.
    for (const auto& [in, want] : std::initializer_list<Case>{
             {0.1, "0.1\n"},
             {-0.0, "-0\n"},
             {1e20, "100000000000000000000\n"},
             {1e21, "1e+21\n"},
             {1e-7, "1e-7\n"},
             {1.5e-10, "1.5e-10\n"},
             {0.000001, "0.000001\n"},
             {canon::TextNumber{""}, "0\n"},
             {canon::TextNumber{"-0.5e+3"}, "-0.5e+3\n"},
             {canon::TextNumber{"01"}, ""},
             {canon::TextNumber{"1."}, ""},
             {canon::TextNumber{"0x10"}, ""},
             {std::nan(""), ""},
             {inf, ""},
             {canon::List{-inf}, ""},
             {"\x01\xff\u2028", "\"\\u0001\\ufffd\\u2028\"\n"},
         }) {
        SCOPED_TRACE(want);
        auto got = indentedJSON(in);
        // A successful result ends in a line feed and so is never empty, which leaves the empty
        // string free to mark an error.
        if (want.empty()) {
            EXPECT_FALSE(got.has_value()) << *got;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, want);
    }
}

}  // namespace
}  // namespace tarn::cmd
