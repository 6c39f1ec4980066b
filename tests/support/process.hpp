#pragma once
// Helpers for tests that drive real processes: the tarn-ledger binary, the development
// ledger, and anything else a test starts. Every child is killed when its handle goes away.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace tarn::test {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
    std::vector<std::string> unsetEnv;
    std::optional<std::string> input;        // standard input; /dev/null when absent
    std::chrono::milliseconds timeout{60000};
    std::optional<mode_t> umask;
    std::optional<std::string> stdoutPath;  // standard output goes there instead (e.g. /dev/full)
    bool mergeStderr = false;               // standard error goes where standard output goes
    std::optional<unsigned long> fileSizeLimit;  // RLIMIT_FSIZE in bytes; writes beyond fail with EFBIG
    // A sanitizer build's leak check left out (detect_leaks=0 added to ASAN_OPTIONS): LeakSanitizer
    // cannot run under ptrace (strace), and a process killed during its check at exit reports
    // "Unable to get registers" instead of a leak.
    bool noLeakCheck = false;
};

// The tarn-ledger under test: $TARN_LEDGER_BIN, else the one this build made. When
// $TARN_LEDGER_WRAPPER is set (for example qemu-arm-static) it is run through it.
std::vector<std::string> tarnCommand();
std::string devLedgerBinary();
// A file of the source tree, by its path relative to the top ("tests/fixtures/...").
std::string sourcePath(const std::string& relative);

// Runs a command to its end (killed after the timeout) and collects its streams.
Outcome run(const std::vector<std::string>& argv, const Options& opts = {});
// Runs tarn-ledger with the given arguments.
Outcome tarn(const std::vector<std::string>& args, const Options& opts = {});

// A process running in the background; standard output and error go to files.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Options& opts = {});
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the exit; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    std::string out() const;
    std::string err() const;
    // Polls standard output until it contains text; false on time-out.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

Child startTarn(const std::vector<std::string>& args, const Options& opts = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Waits until something accepts connections on host:port.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace tarn::test
