/*
 * Builds a one-line JSON object of fixed members, with version and address inserted as
 * quoteLiteral returns them.
 */
#include "beacon/beacon.hpp"

#include "base/quote.hpp"

namespace tarn::beacon {

std::string Body(std::string_view version, std::string_view address) {
    return R"({"tarn":"qz-agent","role":"router","version":)" + quoteLiteral(version) + R"(,"agent":)" +
           quoteLiteral(address) + R"(,"module":"tarn_ledger"})";
}

}  // namespace tarn::beacon
