/*
 * Both functions build the same pid line, so a file counts as this process's own only when its
 * whole content matches that line.
 */
#include "agent/run_pid.hpp"

#include <unistd.h>

#include "agent/daemon_lock.hpp"
#include "base/files.hpp"

namespace tarn::agent {

namespace {

std::string ownPidLine() { return std::to_string(::getpid()) + "\n"; }

}  // namespace

void writePID(const std::string& dir) {
    const std::string line = ownPidLine();
    static_cast<void>(files::atomicWrite(files::join(dir, "pid"), line, 0644));
    static_cast<void>(files::atomicWrite(kTmpPidFile, line, 0644));
}

void removePID(const std::string& dir) {
    const std::string line = ownPidLine();
    for (const std::string& path : {files::join(dir, "pid"), std::string(kTmpPidFile)}) {
        const auto content = files::readFile(path);
        // A missing or unreadable file, or one another process has since rewritten, stays; a
        // failed unlink is ignored.
        if (content && *content == line) ::unlink(path.c_str());
    }
}

}  // namespace tarn::agent
