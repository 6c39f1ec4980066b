#include "agent/daemon_pid.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "agent/version.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/utf8.hpp"
#include "statedir/locks.hpp"

namespace tarn::agent {

namespace {

using statedir::File;

std::string ownPidLine() { return std::to_string(::getpid()) + "\n"; }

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
    return statedir::resolved(dir.starts_with('/') ? dir : proc + "/cwd/" + dir);
}

// The pid file that names the daemon: the directory's, and only when it cannot be read the
// shared one in /tmp.
struct PidFile {
    long pid = 0;
    bool shared = false;
};

Result<PidFile> readPidFile(const statedir::Dir& dir) {
    auto text = dir.read(File::Pid);
    const bool shared = !text;
    if (shared) text = files::readFile(kTmpPidFile);
    if (!text) return fail(text.error());

    std::string_view digits = utf8::trimSpace(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
        return fail("daemon pid missing");
    return PidFile{pid, shared};
}

// Whether the process is a daemon of this very directory; the refusal's text otherwise.
Status daemonOf(const statedir::Dir& dir, long pid) {
    auto theirs = daemonDir(pid);
    auto ours = statedir::resolved(dir.path());
    if (!theirs || !ours || *theirs != *ours)
        return fail("pid " + std::to_string(pid) + " from " + kTmpPidFile + " is not the daemon of " + dir.path() +
                    (theirs ? " but of " + *theirs : "") + "; not signalled");
    return {};
}

}  // namespace

void writePID(const statedir::Dir& dir) {
    const std::string line = ownPidLine();
    static_cast<void>(dir.write(File::Pid, line));
    static_cast<void>(files::atomicWrite(kTmpPidFile, line, 0644));
}

void removePID(const statedir::Dir& dir) {
    const std::string line = ownPidLine();
    if (const auto content = dir.read(File::Pid); content && *content == line) static_cast<void>(dir.remove(File::Pid));
    if (const auto content = files::readFile(kTmpPidFile); content && *content == line) ::unlink(kTmpPidFile);
}

Status signalPID(const statedir::Dir& dir, int sig) {
    auto file = readPidFile(dir);
    if (!file) return fail(file.error());
    const long pid = file->pid;
    if (pid == ::getpid()) return fail(notDaemon(pid));
    if (auto ok = isThisProgram(pid); !ok) return ok;
    // Every daemon writes the shared file, whatever its state directory: it names ours only
    // when the process it names works on the same directory.
    if (file->shared) {
        if (Status ours = daemonOf(dir, pid); !ours) return ours;
    }
    if (::kill(static_cast<pid_t>(pid), sig) != 0) return fail(Error::sys("kill", "pid " + std::to_string(pid), errno));
    return {};
}

std::optional<pid_t> runningDaemon(const statedir::Dir& dir) {
    if (auto holder = statedir::daemonLockHolder(dir)) return *holder;
    // No table of locks to read: a pid file naming a live daemon of this program for this
    // directory is the best there is.
    auto file = readPidFile(dir);
    if (!file || file->pid == ::getpid() || !isThisProgram(file->pid) || !daemonOf(dir, file->pid)) return std::nullopt;
    return static_cast<pid_t>(file->pid);
}

}  // namespace tarn::agent
