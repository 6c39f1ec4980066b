/*
 * Runs tables of argument lists through the flag parser. The first table checks the values that
 * parse leaves in a two-flag set, or that it fails; the second checks the operand index from
 * parseToOperands. Each row gets a newly built FlagSet, because parsing overwrites the defaults in
 * place, and a trace of its arguments such as "[--dir][/a]" to identify it when it fails.
 */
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
        // Rows that leave this out expect the default to survive. That is how the rows with
        // "--label x" after "extra", "-" or "--" show that parsing stopped there: going on would
        // have made the label "x".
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
        // Has to come before the dereference of c.dir below: past this line both sides agree, and
        // the error rows leave by the continue, so no value is read for them.
        ASSERT_EQ(got.has_value(), c.dir.has_value());
        if (!c.dir) continue;
        EXPECT_EQ(fs.get("dir"), *c.dir);
        EXPECT_EQ(fs.get("label"), c.label);
    }
}

// Where the operands of a command such as `note --log FILE TEXT...` begin.
TEST(Flags, OperandsBeginWhereTheFlagsEnd) {
    struct Case {
        std::vector<std::string> args;
        // Counts from the start of args. "--" is consumed, so {"--log", "/a", "--", "--log"} gives
        // 3, while a lone "-" is itself the first operand, so {"--log", "/a", "-", "y"} gives 2.
        std::size_t at;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{}, 0},
             {{"--log", "/a"}, 2},
             {{"--log=/a", "x", "--log", "/b"}, 1},
             {{"--log", "/a", "-", "y"}, 2},
             {{"--log", "/a", "--", "--log"}, 3},
             {{"--"}, 1},
             {{"text"}, 0},
             {{"--log", "-f"}, 2},  // a flag's value may begin with a dash
             {{"f", "--replace"}, 0},
         }) {
        std::string trace;
        for (const auto& a : c.args) trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        FlagSet fs{"note", {}};
        fs.define("log", "", "log file");
        const auto got = parseToOperands(fs, c.args);
        // Stops at a failed parse with its error text, since *got below needs a value.
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.at);
    }
    FlagSet fs{"note", {}};
    fs.define("log", "", "log file");
    // Failures have no index to compare, so they stand outside the table. Here the flag is the
    // last argument and has no value to take.
    EXPECT_FALSE(parseToOperands(fs, {"--log"}));
    EXPECT_FALSE(parseToOperands(fs, {"--replace", "f"}));  // an undefined flag before the operands
}

}  // namespace
}  // namespace tarn::flags
