/*
 * Compares quoteLiteral with the exact literal for visible, invisible and invalid input.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// The NUL row passes its length, since a C string would end at the first byte. "\xff" "a\xc3" is
// split because \xffa would be read as one escape. The last character of the emoji row stays raw
// while U+F0000 before it takes eight digits.
TEST(QuoteLiteral, EscapesWhatCannotBeRead) {
    struct Case { std::string in; std::string_view want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"", R"("")"},
             {"007", R"("007")"},
             {"a\"b\\c", R"("a\"b\\c")"},
             {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
             {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
             {"\xE4\xB8", R"("\xe4\xb8")"},
             {"\xff" "a\xc3", R"("\xffa\xc3")"},
             {"\xC2\x85\xC2\xA0\xE2\x80\xA8", R"("\u0085\u00a0\u2028")"},
             {"\xef\xbb\xbf\xee\x80\x80", R"("\ufeff\ue000")"},
             {"\xf3\xb0\x80\x80\xf0\x9f\x98\x80", "\"\\U000f0000😀\""},
             {"常开 é", "\"常开 é\""},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(quoteLiteral(in), want);
    }
}

}  // namespace
}  // namespace tarn
