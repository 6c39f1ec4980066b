#pragma once
#include <string>

#include "base/error.hpp"

namespace tarn::agent {

// Creates the state directory if needed and returns the address of its (new or existing) key.
Result<std::string> Init(const std::string& dir);

}  // namespace tarn::agent
