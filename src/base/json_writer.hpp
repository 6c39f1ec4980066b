#pragma once
// Indented JSON as the agent writes its files (config.json, state.json, status.json) and prints
// the dry run: "{" then one member per line, two spaces per level, "key": value, a comma after
// every member but the last, "}" on a line of its own; empty containers as {} and [].
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_string.hpp"

namespace tarn::json {

class IndentedWriter {
public:
    // Keys and strings are escaped with the given HTML rule.
    explicit IndentedWriter(Html html) : html_(html) {}

    IndentedWriter& beginObject();
    IndentedWriter& endObject();
    IndentedWriter& beginArray();
    IndentedWriter& endArray();
    // The name of the next member of the innermost object.
    IndentedWriter& key(std::string_view name);
    IndentedWriter& null();
    IndentedWriter& string(std::string_view value);
    IndentedWriter& boolean(bool value);
    IndentedWriter& integer(std::int64_t value);
    // A number already in JSON's notation, written as it is.
    IndentedWriter& number(std::string_view literal);

    // The text written, with the final line feed.
    std::string finish();

private:
    struct Level {
        bool object;
        bool empty = true;
    };
    void beforeValue();
    void newline();
    IndentedWriter& close(char bracket);

    Html html_;
    std::string out_;
    std::vector<Level> open_;
};

}  // namespace tarn::json
