/*
 * Parses short literal documents and inspects the resulting tree: what is kept at which depth, how
 * member names are matched, which texts are refused, and how surrogate escapes are repaired.
 * Members are addressed by position, since the tree is a list in document order and not a map.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace tarn::json {
namespace {

// Gives the lower-casing helper the exact signature that Fold, a plain function pointer, asks for.
std::string lower(std::string_view s) { return utf8::asciiLower(s); }

TEST(JsonReader, KeepsMembersInDocumentOrderWithRepeats) {
    const auto doc = read(R"({"b":1,"a":{"x":true},"b":"two","L":[{"deep":1}],"n":null,"f":1.5})");
    ASSERT_TRUE(doc) << doc.error().text;
    // Both "b" members count, at positions 0 and 2.
    ASSERT_EQ(doc->members.size(), 6u);
    EXPECT_EQ(doc->members[0].name, "b");
    EXPECT_EQ(doc->members[0].value.integer, 1);
    EXPECT_EQ(doc->members[2].value.text, "two");
    // Beyond the kept depth objects keep only their kind; arrays never keep elements.
    EXPECT_EQ(doc->members[1].value.kind, Node::Kind::Object);
    // The default keepDepth of 1 covers the top object only, so "x" is dropped here; the second
    // read below keeps it with a depth of 2.
    EXPECT_TRUE(doc->members[1].value.members.empty());
    EXPECT_EQ(doc->members[3].value.kind, Node::Kind::Array);
    EXPECT_EQ(doc->members[4].value.kind, Node::Kind::Null);
    EXPECT_EQ(doc->members[5].value.text, "1.5");
    // A fraction leaves integer unset, and the number is then available only as text.
    EXPECT_FALSE(doc->members[5].value.integer);

    const auto deeper = read(R"({"a":{"x":true}})", {.keepDepth = 2});
    ASSERT_TRUE(deeper);
    ASSERT_EQ(deeper->members[0].value.members.size(), 1u);
    EXPECT_TRUE(deeper->members[0].value.members[0].value.boolean);
}

TEST(JsonReader, MatchesNamesExactlyFirstThenFolded) {
    const std::string_view names[] = {"label", "Label", "api"};
    EXPECT_EQ(matchName("Label", names, lower), 1u);
    // No exact match, and the first two names both fold to "label", so the lower index wins.
    // "Label" above skips index 0 because the exact pass runs first.
    EXPECT_EQ(matchName("LABEL", names, lower), 0u);
    EXPECT_EQ(matchName("API", names, lower), 2u);
    EXPECT_FALSE(matchName("apis", names, lower));
}

TEST(JsonReader, RefusesWhatIsNotOneValueAndNestingBeyondTheLimit) {
    // In order: no value, an unclosed object, a second value, a trailing comma, a missing comma,
    // and an escape that JSON doesn't have.
    for (std::string_view bad : {"", "{", "{} {}", "{\"a\":1,}", "[1 2]", "\"\\x\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read(bad));
    }
    // The limit is inclusive: the 100th bracket opens with 99 levels already counted and passes,
    // the 101st finds 100 and fails. Arrays count although their elements aren't kept.
    EXPECT_TRUE(read(std::string(100, '[') + std::string(100, ']'), {.maxDepth = 100}));
    EXPECT_FALSE(read(std::string(101, '[') + std::string(101, ']'), {.maxDepth = 100}));
    const auto bom = read("\xEF\xBB\xBF{}");  // a JSON text never starts with a byte order mark
    ASSERT_FALSE(bom);
    EXPECT_EQ(bom.error().text, "invalid character '\u00EF' looking for beginning of value");
}

// An escaped surrogate without its other half stands for no character: it reads as U+FFFD,
// like an invalid byte, instead of spoiling the whole document.
TEST(JsonReader, LoneSurrogateEscapesReadAsReplacementCharacters) {
    struct Case {
        std::string_view json;
        std::string_view want;
    };
    for (const auto& [json, want] : std::initializer_list<Case>{
             {R"(["\ud800"])", ""},
             {R"({"s":"\ud800"})", "\uFFFD"},
             {R"({"s":"a\uDC00b"})", "a\uFFFDb"},
             {R"({"s":"\ud800\u0041"})", "\uFFFDA"},
             {R"({"s":"\ud800\ud800\udc00"})", "\uFFFD\U00010000"},
             {R"({"s":"\ud83d\ude00"})", "\U0001F600"},
             {R"({"s":"\\ud800"})", "\\ud800"},
             {R"({"s":"\"\ud800"})", "\"\uFFFD"},
             {R"({"\udfff":"k"})", ""},
         }) {
        SCOPED_TRACE(json);
        const auto doc = read(json);
        ASSERT_TRUE(doc) << doc.error().text;
        // An empty want skips the text comparison and leaves only the check that the document
        // parses: the array row has no members, and in the last row the escape sits in the name,
        // which is checked after the loop.
        if (!want.empty()) {
            EXPECT_EQ(doc->members.at(0).value.text, want);
        }
    }
    const auto key = read(R"({"\udfff":"k"})");
    EXPECT_EQ(key->members.at(0).name, "\uFFFD");
}

}  // namespace
}  // namespace tarn::json
