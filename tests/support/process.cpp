/*
 * Starts programs for the tests and gives back their exit status and output. Both run and Child go
 * through spawn, which forks, makes the new process the leader of its own group and sends its
 * output to files. run waits for the end, up to a timeout, while Child leaves the process running
 * for the test to signal, wait for and read from. tarn and startTarn are the same two ways with
 * the agent's command put in front of the arguments. The output files are removed by run itself or
 * by Child's destructor.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tarn::test {

namespace {

// The order decides: inherited variables first, then unsetEnv, then opts.env, so a name in both
// options ends up set. The map keeps one value for each name.
std::vector<std::string> buildEnv(const Options& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : opts.unsetEnv) env.erase(name);
    for (const auto& [k, v] : opts.env) env[k] = v;
    // Comes after opts.env so that it extends a value set there: "abort_on_error=1" becomes
    // "abort_on_error=1:detect_leaks=0".
    if (opts.noLeakCheck) {
        std::string& asan = env["ASAN_OPTIONS"];
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const Options& opts, const std::string& inPath,
            const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> env = buildEnv(opts);
    // These hold pointers into the strings of argv and env, which must stay unchanged until the
    // fork; from then on the child has its own copy. execve needs the null at the end of both.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(opts.stdoutPath.value_or(outPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sharing one descriptor means sharing one file offset, so merged output is interleaved; a
        // second open of the same file would start at 0 and overwrite.
        const int err = opts.mergeStderr ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit, not exit: the exit handlers and unflushed stdio buffers copied from the test
        // process must not run or be written here. The parent sees any failure before the program
        // starts as status 127.
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (opts.umask) ::umask(*opts.umask);
        if (opts.fileSizeLimit) {
            const rlimit limit{*opts.fileSizeLimit, *opts.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);  // ignored across exec: the write fails instead
        }
        // Blocked and ignored signals survive execve, so what the test process has set would
        // otherwise carry over into the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    return pid;
}

// As a shell reports it: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// execve does not search PATH, so it is done here, in PATH's order. A name with a slash is taken
// as it is; one that is not found comes back unchanged, for execve to try.
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        const std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return name;
}

}  // namespace

std::vector<std::string> tarnCommand() {
    std::vector<std::string> cmd;
    if (const char* w = std::getenv("TARN_LEDGER_WRAPPER"); w && *w) {
        // Splits at whitespace and knows no quotes: "valgrind -q" becomes two arguments in front
        // of the binary, and an argument containing a space cannot be given.
        std::stringstream ss(w);
        std::string word;
        while (ss >> word) cmd.push_back(word);
        cmd[0] = resolveProgram(cmd[0]);
    }
    const char* bin = std::getenv("TARN_LEDGER_BIN");
    // A variable that is set but empty counts as unset.
    cmd.push_back(bin && *bin ? bin : TARN_LEDGER_BIN_DEFAULT);
    return cmd;
}

std::string devLedgerBinary() {
    const char* bin = std::getenv("TARN_DEVLEDGER_BIN");
    return bin && *bin ? bin : TARN_DEVLEDGER_BIN_DEFAULT;
}

std::string sourcePath(const std::string& relative) { return std::string(TARN_SOURCE_DIR) + "/" + relative; }

// argv needs at least the program's name. Input is written to a file beforehand, so nothing has to
// feed the child while it runs.
Outcome run(const std::vector<std::string>& argvIn, const Options& opts) {
    std::vector<std::string> argv = argvIn;
    argv[0] = resolveProgram(argv[0]);
    const std::string base = uniquePath("run");
    std::string inPath = "/dev/null";
    if (opts.input) {
        inPath = base + ".in";
        writeFile(inPath, *opts.input);
    }
    const pid_t pid = spawn(argv, opts, inPath, base + ".out", base + ".err");
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        // Checked after waitpid, so a process that has already ended keeps its own status even
        // when late. On a timeout the negative pid kills the whole group, helpers of a wrapper
        // included, and the status becomes 137.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Outcome o{decodeStatus(st), readFile(base + ".out"), readFile(base + ".err")};
    // Removed only after both were read. The .in file exists only when there was input; unlink's
    // failure is ignored.
    for (const char* ext : {".out", ".err", ".in"}) ::unlink((base + ext).c_str());
    return o;
}

Outcome tarn(const std::vector<std::string>& args, const Options& opts) {
    std::vector<std::string> argv = tarnCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

// Returns right after the fork, when the program may not have started yet; waitForOutput is the
// way to wait until it is ready.
Child::Child(const std::vector<std::string>& argvIn, const Options& opts) {
    std::vector<std::string> argv = argvIn;
    argv[0] = resolveProgram(argv[0]);
    const std::string base = uniquePath("child");
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    pid_ = spawn(argv, opts, "/dev/null", outPath_, errPath_);
}

// Leaving -1 behind keeps the moved-from object's destructor from killing the process that now
// belongs here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), outPath_(std::move(o.outPath_)),
      errPath_(std::move(o.errPath_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The destructor first ends the process held so far and removes its files, then the move
        // constructor builds the object anew in place. As that is noexcept, the object cannot be
        // left destroyed.
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Child::~Child() {
    // Once status_ is set the process has been reaped and its pid may be in use again, so it must
    // not be killed. The second kill covers a child that has not reached setpgid yet, when the
    // group does not exist.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (!outPath_.empty()) ::unlink(outPath_.c_str());
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

// Reaches the started process alone, not its group; under a wrapper that is the wrapper's pid.
void Child::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// waitpid reports an end only once, so the status is kept for later calls. Even a zero timeout
// looks once; nullopt leaves the process running.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = decodeStatus(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Not a mere query: through wait it also reaps a process that has ended and stores its status.
bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

// Searches the output from its beginning, so text printed before the call counts too.
bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for text that came during the final sleep or a timeout of zero.
    return out().find(text) != std::string::npos;
}

// Input and timeout in opts have no effect here: Child reads from /dev/null and sets no deadline.
Child startTarn(const std::vector<std::string>& args, const Options& opts) {
    std::vector<std::string> argv = tarnCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, opts);
}







// Binding port 0 makes the kernel choose. The port is released again before returning, so it is
// not reserved for the caller.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// host must be a dotted IPv4 address, as inet_pton resolves no names. Each try takes a fresh
// socket, and the one that succeeds is closed at once, so the server sees a connection without
// data.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tarn::test
