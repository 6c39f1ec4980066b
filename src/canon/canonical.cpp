#include "canon/canonical.hpp"

namespace tarn::canon {

Result<std::string> Canonical(const Value&) { return fail("not implemented yet"); }

}  // namespace tarn::canon
