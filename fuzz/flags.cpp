// The command line's flag parser (flags::parse, flags::parseToOperands). The input is the
// argument list, arguments separated by NUL bytes (as they arrive in argv), parsed against the
// flags of `config` (--dir --label --api --beacon --listen --public-status).
//   - parsing is deterministic;
//   - it agrees with a plain reading of the rules (cmd/flags.hpp): success or the same kind of
//     failure, and after a success every flag holds the value the rules give it and the operands
//     begin where the rules say.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "base/flags.hpp"

namespace {

const std::map<std::string, std::string> kDefaults{
    {"dir", "/jffs/tarn_ledger"}, {"label", ""}, {"api", ""}, {"beacon", "0"}, {"listen", ""}, {"public-status", ""}};

tarn::flags::FlagSet flagSet() {
    tarn::flags::FlagSet fs;
    fs.name = "config";
    for (const auto& [name, value] : kDefaults) fs.define(name, value, "");
    return fs;
}

enum class Outcome { Ok, BadSyntax, Help, Undefined, NeedsValue };

struct Reference {
    Outcome outcome = Outcome::Ok;
    std::map<std::string, std::string> values = kDefaults;
    std::size_t operands = 0;  // where the arguments after the flags begin
};

// The rules, read one argument at a time.
Reference reference(const std::vector<std::string>& args) {
    Reference ref;
    ref.operands = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The flags end at a word without a leading dash, at "-" and after "--".
        if (arg.empty() || arg[0] != '-' || arg == "-" || arg == "--") {
            ref.operands = arg == "--" ? i + 1 : i;
            return ref;
        }
        // -name or --name, optionally followed by =value.
        const std::string body = arg.substr(arg.starts_with("--") ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') return {Outcome::BadSyntax, {}};
        const std::size_t eq = body.find('=');
        const std::string name = body.substr(0, eq);
        const auto flag = ref.values.find(name);
        if (flag == ref.values.end()) return {name == "h" || name == "help" ? Outcome::Help : Outcome::Undefined, {}};
        if (eq != std::string::npos) flag->second = body.substr(eq + 1);
        else if (i + 1 < args.size()) flag->second = args[++i];
        else return {Outcome::NeedsValue, {}};
    }
    return ref;
}

Outcome kindOf(const std::string& error) {
    if (error.starts_with("bad flag syntax: ")) return Outcome::BadSyntax;
    if (error == "help requested") return Outcome::Help;
    if (error.starts_with("flag provided but not defined: -")) return Outcome::Undefined;
    if (error.starts_with("flag needs an argument: -")) return Outcome::NeedsValue;
    tarn::fuzz::violated("a known error text", error, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
            args.emplace_back(rest.substr(0, nul));
        args.emplace_back(rest);
    }
    std::string joined;
    for (const auto& a : args) joined += a + " | ";

    auto fs = flagSet();
    const auto status = tarn::flags::parse(fs, args);
    auto fs2 = flagSet();
    const auto status2 = tarn::flags::parse(fs2, args);
    FUZZ_CHECK(status.has_value() == status2.has_value(), joined);

    auto fs3 = flagSet();
    const auto operands = tarn::flags::parseToOperands(fs3, args);
    FUZZ_CHECK(status.has_value() == operands.has_value(), joined);

    const Reference ref = reference(args);
    if (!status) {
        FUZZ_CHECK(status.error().what() == status2.error().what(), joined);
        FUZZ_CHECK(kindOf(status.error().what()) == ref.outcome, status.error().what() + " | " + joined);
        return 0;
    }
    FUZZ_CHECK(ref.outcome == Outcome::Ok, joined);
    for (const auto& [name, value] : ref.values) {
        FUZZ_CHECK(fs.get(name) == value, name + " = " + fs.get(name) + " | " + joined);
        FUZZ_CHECK(fs2.get(name) == value, joined);
        FUZZ_CHECK(fs3.get(name) == value, joined);
    }
    FUZZ_CHECK(*operands == ref.operands, std::to_string(*operands) + " | " + joined);
    return 0;
}
