#pragma once
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarn::beacon {

// Starts the LAN beacon on listen (a literal IP host:port), answering every GET with Body(version,
// address); it stops when ctx ends. Fails at once when the address cannot be bound ("bind
// 192.168.50.1:8765: Cannot assign requested address").
Status Serve(const Context& ctx, const std::string& listen, std::string_view version, std::string_view address);

}  // namespace tarn::beacon
