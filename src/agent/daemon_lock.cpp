#include "agent/daemon_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/version.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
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

// The state directory a running daemon works on, resolved: its command line holds the word
// "run" and then the daemon's flags, read by the program's own rules (an emulator may stand in
// front of the program, so the first "run" counts); a relative --dir is taken from its working
// directory.
Result<std::string> daemonDir(long pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto cmdline = files::readFile(proc + "/cmdline");
    if (!cmdline) return fail(cmdline.error());
    std::vector<std::string> argv;
    for (std::size_t from = 0; from < cmdline->size();) {
        const std::size_t end = std::min(cmdline->find('\0', from), cmdline->size());
        argv.emplace_back(cmdline->substr(from, end - from));
        from = end + 1;
    }
    const auto run = std::find(argv.begin() + std::min<std::size_t>(1, argv.size()), argv.end(), "run");
    flags::FlagSet fs{"run", {}};
    fs.define("dir", std::string{kDefaultDir}, "state directory");
    if (run == argv.end() || !flags::parse(fs, std::vector<std::string>(run + 1, argv.end())))
        return fail("pid " + std::to_string(pid) + " is not running a daemon");
    const std::string& dir = fs.get("dir");
    return resolved(dir.starts_with('/') ? dir : proc + "/cwd/" + dir);
}

}  // namespace

Result<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fail(Error::sys("realpath", path, errno));
    return std::string(real.get());
}

Result<UniqueFd> acquireDaemon(const std::string& dir) {
    const std::string path = files::join(dir, "daemon.lock");
    auto opened = files::openLockFile(path);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);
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
    const bool shared = !text;
    if (shared) text = files::readFile(kTmpPidFile);
    if (!text) return fail(text.error());

    std::string_view digits = utf8::trimSpace(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
        return fail("daemon pid missing");

    if (pid == ::getpid()) return fail(notDaemon(pid));
    if (auto ok = isThisProgram(pid); !ok) return ok;
    // Every daemon writes the shared file, whatever its state directory: it names ours only
    // when the process it names works on the same directory.
    if (shared) {
        auto theirs = daemonDir(pid);
        auto ours = resolved(dir);
        if (!theirs || !ours || *theirs != *ours)
            return fail("pid " + std::to_string(pid) + " from " + kTmpPidFile + " is not the daemon of " + dir +
                        (theirs ? " but of " + *theirs : "") + "; not signalled");
    }
    if (::kill(static_cast<pid_t>(pid), sig) != 0) return fail(Error::sys("kill", "pid " + std::to_string(pid), errno));
    return {};
}

}  // namespace tarn::agent
