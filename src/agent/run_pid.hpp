#pragma once
#include <string>

namespace tarn::agent {

// Writes this process's id ("<pid>\n", 0644, atomic) to dir/pid and /tmp/tarn_ledger.pid;
// a file that cannot be written is skipped.
void writePID(const std::string& dir);
// Removes those files, each only while it still names this process, so a stale file never
// points a single run at a process id the system may give to something else.
void removePID(const std::string& dir);

}  // namespace tarn::agent
