/*
 * Runs quote over one table under both HTML rules, so a row shows whether the rule matters for its
 * input.
 */
#include "base/json_string.hpp"

#include <gtest/gtest.h>

namespace tarn::json {
namespace {

TEST(JsonString, EscapesByTheFixedTable) {
    struct Case { std::string in; std::string html; std::string plain; };
    for (const auto& [in, html, plain] : std::initializer_list<Case>{
             {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
             {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
             {std::string("\x01\x1b\x7f", 3), "\"\\u0001\\u001b\x7f\"", "\"\\u0001\\u001b\x7f\""},
             {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
             {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
             {"\xE4\xB8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
             {"常开 /'", "\"常开 /'\"", "\"常开 /'\""}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(quote(in, Html::Escape), html);
        EXPECT_EQ(quote(in, Html::Keep), plain);
    }
}

}  // namespace
}  // namespace tarn::json
