#pragma once
// The command line's flag syntax: every flag takes a string value.
//   -name value   --name value   -name=value   --name=value   (an empty value after = is allowed)
// Parsing stops at the first argument without a leading dash, at a lone "-", or after "--".
// A repeated flag keeps its last value. Undefined flags, -h/-help and malformed flags are errors.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarn::flags {

struct Flag {
    std::string name;
    std::string value;  // starts as the default
    std::string help;   // documents the flag in the source; never printed
};

struct FlagSet {
    std::string name;  // the command word
    std::vector<Flag> flags;

    void define(std::string flagName, std::string defaultValue, std::string help);
    // The value of a defined flag (after parsing: the last one given, else the default).
    const std::string& get(std::string_view flagName) const;
};

// Parses the arguments that follow the command word into fs. The error texts are for
// diagnosis only; the command line shows the usage text instead.
Status parse(FlagSet& fs, const std::vector<std::string>& args);
// The same, also giving where the operands begin: the index of the first argument after the
// flags (after a "--" that ended them), args.size() when there are none.
Result<std::size_t> parseToOperands(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace tarn::flags
