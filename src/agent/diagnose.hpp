#pragma once
// A diagnostics bundle for a support request: one text an admin can send without a shell. It
// holds what the agent knows of its work and never key material: the passphrase, the private
// key and the proxy's password are removed from everything in it.
#include <string>

#include "statedir/dir.hpp"

namespace tarn::agent {

struct DiagnoseSources {
    std::string logPath;    // the daemon's log (run --log); its last lines, "" for none
    std::string checkPath;  // a connection check's file (check --out); "" for none
};

// The bundle: version and platform, the configuration (the proxy from the environment with its
// password masked), the identity's address, the last attempt record, the last 24 hours, the
// connection check's steps and the last 200 lines of the log, each under a heading. What cannot
// be read is said so in its place; the bundle itself never fails.
std::string Diagnose(const statedir::Dir& dir, const DiagnoseSources& sources);

}  // namespace tarn::agent
