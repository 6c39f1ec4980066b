#pragma once
// The operations the command front end calls.
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "canon/value.hpp"

namespace tarn::agent {

// Creates the state directory if needed and returns the address of its (new or existing) key.
Result<std::string> Init(const std::string& dir);
// The signed payload the next post of `type` would send, as a twelve-member map; nothing written.
Result<canon::Map> DryRun(const std::string& dir, const std::string& type);
// One cycle, or a wake-up of the daemon that holds the lock.
Status Once(const Context& ctx, const std::string& dir);
// The daemon: runs until SIGTERM or SIGINT.
Status Run(const Context& ctx, const std::string& dir);

struct HealthAnswer {
    std::string body;
    std::optional<Error> error;
};
HealthAnswer Health(const Context& ctx, const std::string& api);

}  // namespace tarn::agent
