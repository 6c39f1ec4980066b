#include "agent/daemon_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

std::string notDaemon(long pid) {
    return "pid " + std::to_string(pid) + " from the pid file is not a tarn-ledger daemon; not signalled";
}

// PID files outlive the daemon that wrote them, and SIGUSR1 ends most programs: only signal a
// process whose executable is the very file this process runs from.
Status isThisProgram(long pid) {
    struct stat self{}, other{};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat("/proc/self/exe", &self) != 0) return fail(Error::sys("stat", "/proc/self/exe", errno));
    if (::stat(exe.c_str(), &other) != 0) {
        const int e = errno;
        if (!files::exists("/proc/" + std::to_string(pid)))
            return fail(Error::sys("kill", "pid " + std::to_string(pid), ESRCH));
        return fail(notDaemon(pid) + " (" + Error::sys("stat", exe, e).text + ")");
    }
    if (self.st_dev != other.st_dev || self.st_ino != other.st_ino) return fail(notDaemon(pid));
    return {};
}

}  // namespace

Result<UniqueFd> acquireDaemon(const std::string& dir) {
    const std::string path = files::join(dir, "daemon.lock");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::sys("open", path, errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            Error busy = Error::msg(std::string(kAlreadyRunning));
            busy.errnum = e;
            return fail(std::move(busy));
        }
        return fail(Error::sys("flock", path, e));
    }
    return fd;
}

Status signalPID(const std::string& dir, int sig) {
    auto text = files::readFile(files::join(dir, "pid"));
    if (!text) text = files::readFile(kTmpPidFile);
    if (!text) return fail(text.error());

    std::string_view digits = utf8::trimSpace(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
        return fail("daemon pid missing");

    if (pid == ::getpid()) return fail(notDaemon(pid));
    if (auto ok = isThisProgram(pid); !ok) return ok;
    if (::kill(static_cast<pid_t>(pid), sig) != 0) return fail(Error::sys("kill", "pid " + std::to_string(pid), errno));
    return {};
}

}  // namespace tarn::agent
