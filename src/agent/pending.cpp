// Operations whose implementation has not landed yet; each moves to its own file when it does.
#include "agent/operations.hpp"

namespace tarn::agent {

Result<std::string> Init(const std::string&) { return fail("not implemented yet"); }
Result<canon::Map> DryRun(const std::string&, const std::string&) { return fail("not implemented yet"); }
Status Once(const Context&, const std::string&) { return fail("not implemented yet"); }
Status Run(const Context&, const std::string&) { return fail("not implemented yet"); }
HealthAnswer Health(const Context&, const std::string&) { return {"", Error::msg("not implemented yet")}; }

}  // namespace tarn::agent

#include "agent/cycle.hpp"
#include "agent/daemon_lock.hpp"

namespace tarn::agent {

Status cycle(const Context&, const std::string&, Logger*) { return fail("not implemented yet"); }
Result<UniqueFd> acquireDaemon(const std::string&) { return fail("not implemented yet"); }
Status signalPID(const std::string&, int) { return fail("not implemented yet"); }

}  // namespace tarn::agent
