/*
 * Walks the arguments once from left to right, storing each value straight into the matching entry
 * of the FlagSet. parseToOperands does the work and returns the index where the flags stop; parse
 * drops that index and keeps only success or failure. Flags have to be defined before parsing, and
 * a failure part way leaves the values already stored in place.
 */
#include "base/flags.hpp"

#include <optional>
#include <stdexcept>

namespace tarn::flags {

namespace {

// The first match wins, as in get(). The pointer goes into fs.flags, so it holds only until a
// define() makes the vector grow.
Flag* find(FlagSet& fs, std::string_view name) {
    for (Flag& f : fs.flags)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace

void FlagSet::define(std::string flagName, std::string defaultValue, std::string help) {
    flags.push_back(Flag{std::move(flagName), std::move(defaultValue), std::move(help)});
}

const std::string& FlagSet::get(std::string_view flagName) const {
    for (const Flag& f : flags)
        if (f.name == flagName) return f.value;
    throw std::logic_error("flag not defined: " + std::string{flagName});  // a programming error
}

Status parse(FlagSet& fs, const std::vector<std::string>& args) {
    if (auto parsed = parseToOperands(fs, args); !parsed) return fail(parsed.error());
    return {};
}

Result<std::size_t> parseToOperands(FlagSet& fs, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return i;  // first non-flag, or a lone "-"
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) return i + 1;  // "--" ends the flags
            name.remove_prefix(1);
        }
        // Three dashes end up here: "---dir" has lost two and still starts with one.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string{arg});

        // Stays empty without an "=", which keeps "-dir=" (an empty value) apart from "-dir" (the
        // next argument is the value).
        std::optional<std::string_view> inlineValue;
        // Only the first "=" splits: "dir=a=b" gives the name "dir" and the value "a=b".
        if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        Flag* flag = find(fs, name);
        if (!flag) {
            // Reached only when the set defines no such flag itself.
            if (name == "h" || name == "help") return fail("help requested");
            return fail("flag provided but not defined: -" + std::string{name});
        }
        if (inlineValue) {
            flag->value = std::string{*inlineValue};
        } else if (i + 1 < args.size()) {
            flag->value = args[++i];  // taken as the value even when it starts with a dash
        } else {
            return fail("flag needs an argument: -" + std::string{name});
        }
    }
    return args.size();
}

}  // namespace tarn::flags
