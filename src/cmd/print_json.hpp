#pragma once
#include <string>

#include "base/error.hpp"
#include "canon/value.hpp"

namespace tarn::cmd {

// v as indented JSON for people to read: object keys in byte order, one member per line,
// two spaces per level, "key": value, strings escaped as in config.json except that < > &
// stay as they are, and a final line feed. Fails on NaN, infinities and malformed number text.
Result<std::string> indentedJSON(const canon::Value& v);

}  // namespace tarn::cmd
