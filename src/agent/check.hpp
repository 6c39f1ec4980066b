#pragma once
// The connection check: what stands between this router and the ledger, step by step, for an
// admin who cannot run a shell. It signs nothing, posts nothing and never touches the counter or
// the state files: it reads the configuration, looks at the clock, resolves, connects, shakes
// hands and asks the ledger's health endpoint, each step within its own time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

struct CheckStep {
    std::string step;     // "config", "clock", "dns", "connect", "tls", "health"
    std::string result;   // "ok", "failed", "skipped" (a step that depends on one that failed)
    std::string failure;  // the class when failed: local, clock, network, proxy, tls, ledger, url
    std::string detail;   // a short explanation of facts: names, addresses, times, HTTP status
    std::int64_t ms = 0;  // how long the step took
};

// Called after every step with the steps so far.
using CheckProgress = std::function<void(const std::vector<CheckStep>&)>;

// Runs the six steps in order against the configured ledger in dir, the proxy taken from the
// environment as for a cycle. Never fails: a step that cannot be made is a failed step.
std::vector<CheckStep> CheckConnection(const Context& ctx, const statedir::Dir& dir, const CheckProgress& progress);

// One step as one line of compact JSON (no line feed):
// {"step":…,"result":…,"class":…,"detail":…,"ms":…}, strings escaped as in status.json.
std::string encodeStep(const CheckStep& s);
// The file a page polls: {"startedMs":N,"done":…,"steps":[…]} and a line feed.
std::string encodeCheck(std::int64_t startedMs, const std::vector<CheckStep>& steps, bool done);

}  // namespace tarn::agent
