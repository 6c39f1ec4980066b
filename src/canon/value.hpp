#pragma once
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tarn::canon {

// A JSON number kept as the decimal text a decoder read (never re-formatted).
struct TextNumber {
    std::string text;
};

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;  // keys kept in byte order

// A dynamically typed JSON value. Signed integers of every width are one 64-bit kind;
// unsigned integers and single-precision floats cannot be stored, so the canonical writer
// never meets them.
struct Value {
    std::variant<std::nullptr_t, bool, std::string, TextNumber, std::int64_t, double, List, Map> v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(TextNumber n) : v(std::move(n)) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : v(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    Value(U) = delete;
    Value(double d) : v(d) {}
    Value(float) = delete;
    Value(List l) : v(std::move(l)) {}
    Value(Map m) : v(std::move(m)) {}
};

}  // namespace tarn::canon
