#include "base/flags.hpp"

#include <initializer_list>
#include <optional>

#include <gtest/gtest.h>

namespace tarn::flags {
namespace {

TEST(Flags, Syntax) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> dir;  // nullopt: a parse error
        std::string label = "L";
    };
    for (const Case& c : std::initializer_list<Case>{
             {{}, "D"},
             {{"--dir", "/a"}, "/a"},
             {{"-dir", "/a"}, "/a"},
             {{"-dir=/a"}, "/a"},
             {{"--dir=/a"}, "/a"},
             {{"--dir="}, ""},
             {{"--dir=a=b"}, "a=b"},
             {{"--dir", ""}, ""},
             {{"--dir", "/a", "-label", "x", "--dir", "/b"}, "/b", "x"},
             {{"--dir", "--label"}, "--label"},
             {{"--dir", "-"}, "-"},
             {{"--dir", "/a", "extra", "--label", "x"}, "/a"},
             {{"--dir", "/a", "-", "--label", "x"}, "/a"},
             {{"--dir", "/a", "--", "--label", "x"}, "/a"},
             {{"extra", "--undefined"}, "D"},
             {{"--", "-h"}, "D"},
             {{"--dir"}, std::nullopt},
             {{"--label", "x", "-dir"}, std::nullopt},
             {{"-h"}, std::nullopt},
             {{"--help"}, std::nullopt},
             {{"-help=1"}, std::nullopt},
             {{"--undefined", "x"}, std::nullopt},
             {{"--DIR", "x"}, std::nullopt},
             {{"---dir", "x"}, std::nullopt},
             {{"-=x"}, std::nullopt},
             {{"--=x"}, std::nullopt},
             {{"--dir", "/a", "--bogus"}, std::nullopt},
         }) {
        std::string trace;
        for (const auto& a : c.args) trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        FlagSet fs{"init", {}};
        fs.define("dir", "D", "state directory");
        fs.define("label", "L", "name");
        const Status got = parse(fs, c.args);
        ASSERT_EQ(got.has_value(), c.dir.has_value());
        if (!c.dir) continue;
        EXPECT_EQ(fs.get("dir"), *c.dir);
        EXPECT_EQ(fs.get("label"), c.label);
    }
}

// What follows the flags, for commands that take a file after them.
TEST(Flags, TheArgumentsAfterTheFlags) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        Args rest;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{}, {}},
             {{"--dir", "/a"}, {}},
             {{"f"}, {"f"}},
             {{"--dir", "/a", "f", "--replace"}, {"f", "--replace"}},
             {{"--dir=/a", "-", "x"}, {"-", "x"}},
             {{"--dir", "/a", "--", "-f"}, {"-f"}},
             {{"--"}, {}},
             {{"--dir", "-f"}, {}},
         }) {
        FlagSet fs{"restore", {}};
        fs.define("dir", "D", "state directory");
        const auto got = parseWithRest(fs, c.args);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.rest);
    }
    FlagSet fs{"restore", {}};
    fs.define("dir", "D", "state directory");
    EXPECT_FALSE(parseWithRest(fs, {"--replace", "f"}));
}

}  // namespace
}  // namespace tarn::flags
