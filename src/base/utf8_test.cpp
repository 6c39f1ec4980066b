/*
 * Pins down how the UTF-8 helpers treat invalid bytes, Unicode spaces, control characters and
 * counting, with many inputs written as raw byte escapes.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tarn::utf8 {
namespace {

TEST(Utf8, InvalidBytesBecomeOneReplacementEach) {
    struct Case { std::string in; std::string want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"abc", "abc"},
             {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // truncated sequence
             {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
             {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
             {"\xF5x", "\xEF\xBF\xBDx"},
             {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                      // U+FFFD itself is valid
             {"常开", "常开"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(toValid(in), want);
    }
}

TEST(Utf8, TrimSpaceUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t\n\v\f\r\xC2\x85\xC2\xA0\xE3\x80\x80 a b \xE2\x80\x83"), "a b");
    // The literal is split because a hex escape would take the following a as one more digit.
    EXPECT_EQ(trimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
    EXPECT_EQ(trimSpace("   "), "");
    // The invalid byte stops the trim on the left, yet the space after it goes.
    EXPECT_EQ(trimSpace("\xFF "), "\xFF");
}

TEST(Utf8, CountsCodePoints) {
    // Five letters and digits, a space and four Chinese characters make 10.
    EXPECT_EQ(countCodePoints("AX86U 常开节点"), 10u);
    EXPECT_EQ(countCodePoints("\xE4\xB8"), 2u);
}

TEST(Utf8, WithoutControlsKeepsOneLineOfText) {
    struct Case {
        std::string in, want;
    };
    // Of an escape sequence only the ESC byte is dropped, so its printable rest stays. The length
    // 12 keeps the embedded NUL in the input.
    for (const auto& [in, want] : std::initializer_list<Case>{
             {"a\r\nb", "a  b"},
             {"\x1b[31mred\x1b[0m\x07", "[31mred[0m"},
             {std::string("nul\0tab\tdel\x7f", 12), "nultabdel"},
             {"c1 \xC2\x85\xC2\x9F end \xC2\xA0", "c1  end \xC2\xA0"},
             {"\xFF\x9B stays invalid", "\xFF\x9B stays invalid"},
             {"网络失败 ok", "网络失败 ok"},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(withoutControls(in), want);
    }
}

}  // namespace
}  // namespace tarn::utf8
