#pragma once
// A plain record as a JSON object, described once as a tuple of named fields and used both to
// read the record from a file and to write it: json::field("label", &Config::label), ...
// Field types are bool, std::string, std::int32_t and std::int64_t.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace tarn::json {

template <class Record, class T>
struct Field {
    std::string_view name;
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member};
}

// The name a type error gives the field's type: "bool", "string", "int32", "int64".
template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else return "int64";
}

// Takes a JSON value into a field of that type; false, and the field untouched, when the JSON
// type does not fit (a fraction or an out-of-range number for an integer field).
template <class T>
bool readValue(const Node& n, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (n.kind != Node::Kind::Boolean) return false;
        out = n.boolean;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (n.kind != Node::Kind::String) return false;
        out = n.text;
    } else {
        const auto v = integerAs<T>(n);
        if (!v) return false;
        out = *v;
    }
    return true;
}

template <class T>
void writeValue(IndentedWriter& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) w.boolean(value);
    else if constexpr (std::is_same_v<T, std::string>) w.string(value);
    else w.integer(value);
}

// The record as an indented object, its fields in the tuple's order, with the final line feed.
template <class Record, class... Fields>
std::string writeRecord(const Record& record, const std::tuple<Fields...>& fields, Html html) {
    IndentedWriter w(html);
    w.beginObject();
    std::apply([&](const auto&... f) { ((w.key(f.name), writeValue(w, record.*f.member)), ...); }, fields);
    w.endObject();
    return w.finish();
}

// Calls fn with the field at a run-time position of the tuple.
template <class... Fields, class Fn>
void visitField(const std::tuple<Fields...>& fields, std::size_t index, Fn fn) {
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? fn(f) : void()), ...); }, fields);
}

// Reads the members of an object into the record, in document order: a member fills the field
// `fold` matches it to (the exact name first), unknown members are skipped, null leaves a field
// as it is. A member of the wrong JSON type calls onMismatch(field name, type name, value);
// reading stops, returning false, when that returns false.
template <class Record, class... Fields, class OnMismatch>
bool readRecord(const Node& object, Record& record, const std::tuple<Fields...>& fields, Fold fold,
                OnMismatch onMismatch) {
    const auto names =
        std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
    return forEachMember(object, names, fold, [&](std::size_t index, const Node& value) {
        if (value.kind == Node::Kind::Null) return true;
        bool ok = true;
        visitField(fields, index, [&](const auto& f) {
            using T = std::remove_cvref_t<decltype(record.*f.member)>;
            if (!readValue(value, record.*f.member)) ok = onMismatch(f.name, typeName<T>(), value);
        });
        return ok;
    });
}

// A file's bytes read into the record the lenient way of the agent's own records: nothing read
// when they are not a JSON object (false then), and a member of the wrong type leaves its field
// as it is while the others are still read.
template <class Record, class... Fields>
bool readLenient(std::string_view bytes, Record& record, const std::tuple<Fields...>& fields, Fold fold) {
    const auto doc = read(bytes);
    if (!doc || doc->kind != Node::Kind::Object) return false;
    readRecord(*doc, record, fields, fold, [](std::string_view, std::string_view, const Node&) { return true; });
    return true;
}

}  // namespace tarn::json
