#include "keystore/keydir.hpp"

namespace tarn::keystore {

Result<LoadedKey> Load(const std::string&) { return fail("not implemented yet"); }
Result<std::string> Address(const std::string&) { return fail("not implemented yet"); }
Result<std::string> Generate(const std::string&) { return fail("not implemented yet"); }
Result<std::string> Import(const std::string&, const std::string&, const std::string&) {
    return fail("not implemented yet");
}

}  // namespace tarn::keystore
