#pragma once
// Reading the agent's JSON files (config.json, state.json, keystore documents): one parse into
// a small tree whose objects keep their members in document order, duplicates included, so
// that each file can apply its own rules (which members, which case folding, which types).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarn::json {

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    // A string's value; a number's text as the decoder writes the number back ("1.5", "300").
    std::string text;
    // Set for a number without fraction or exponent within the signed 64-bit range.
    std::optional<std::int64_t> integer;
    // An object's members in document order, repeated names kept; empty for an object nested
    // deeper than ReadOptions::keepDepth. Array elements are never kept.
    std::vector<Member> members;
};

struct Member {
    std::string name;
    Node value;
};

struct ReadOptions {
    // How many levels of objects keep their members: 1 for the top object only.
    std::size_t keepDepth = 1;
    // Nesting of objects and arrays beyond this is an error; 0 for no limit.
    std::size_t maxDepth = 0;
};

// Exactly one JSON value with nothing but white space around it. Invalid UTF-8 inside strings
// reads as U+FFFD, and so does an escaped surrogate without its other half ("\ud800"). A
// leading byte order mark is refused ("invalid character 'ï' looking for beginning of value");
// other errors carry the decoder's own text.
Result<Node> read(std::string_view text, const ReadOptions& options = {});

// "object", "array", "string", "number", "bool" or "null", as type errors name JSON kinds.
std::string_view kindName(const Node& n);

// The value of an integer number when it fits Int.
template <class Int>
std::optional<Int> integerAs(const Node& n) {
    if (n.kind != Node::Kind::Number || !n.integer) return std::nullopt;
    if (*n.integer < std::numeric_limits<Int>::min() || *n.integer > std::numeric_limits<Int>::max())
        return std::nullopt;
    return static_cast<Int>(*n.integer);
}

// A member name folded for case-blind matching; each file has its own rule.
using Fold = std::string (*)(std::string_view);

// The index of the entry of `names` that a member called `name` fills: the exact name first,
// else the first entry whose folded form equals the folded name; nullopt when none does.
std::optional<std::size_t> matchName(std::string_view name, std::span<const std::string_view> names, Fold fold);

// Calls onMember(index into names, value) for every member of the object that matches a name,
// in document order, and stops at the first call that returns false; returns false then.
template <class OnMember>
bool forEachMember(const Node& object, std::span<const std::string_view> names, Fold fold, OnMember onMember) {
    for (const Member& m : object.members)
        if (const auto i = matchName(m.name, names, fold); i && !onMember(*i, m.value)) return false;
    return true;
}

}  // namespace tarn::json
