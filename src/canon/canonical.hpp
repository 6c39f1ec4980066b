#pragma once
#include <string>

#include "base/error.hpp"
#include "canon/value.hpp"

namespace tarn::canon {

// The one-line canonical JSON text of v: sorted keys, no white space, integers only.
// These are the exact bytes the ledger verifies.
Result<std::string> Canonical(const Value& v);

}  // namespace tarn::canon
