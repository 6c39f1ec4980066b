#pragma once
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::beacon {

// {"tarn":"qz-agent","role":"router","version":V,"agent":A,"module":"tarn_ledger"}
std::string Body(std::string_view version, std::string_view address);
// Starts the LAN beacon on listen (host:port); it stops when ctx ends.
Status Serve(const Context& ctx, const std::string& listen, std::string_view version, std::string_view address);

}  // namespace tarn::beacon
