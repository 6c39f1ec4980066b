// tarn-ledger: picks the command from the first argument, parses its flags, calls one
// operation, prints its result and ends the process with 0, 1 (operation error) or 2 (bad
// command line).
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#ifdef __GLIBC__  // defined by the C library's headers above
#include <malloc.h>
#endif

#include "agent/api.hpp"
#include "agent/backup.hpp"
#include "agent/check.hpp"
#include "agent/config_file.hpp"
#include "agent/diagnose.hpp"
#include "agent/dry_run.hpp"
#include "agent/info.hpp"
#include "agent/init.hpp"
#include "agent/logger.hpp"
#include "agent/once.hpp"
#include "agent/restore.hpp"
#include "agent/run.hpp"
#include "agent/version.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "cmd/print_json.hpp"
#include "statedir/dir.hpp"

namespace tarn::cmd {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using flags::FlagSet;

constexpr std::string_view kUsageHead = "tarn_ledger ";
constexpr std::string_view kUsageTail =
    " \u2014 Merlin SoftCenter agent for the TARN Agent Ledger.\n"
    "\n"
    "The private key stays in the state directory. Commands print the 0x address\n"
    "only, never the key.\n"
    "\n"
    "  init     --dir DIR\n"
    "  import   --dir DIR --key-file FILE [--pass-file FILE]\n"
    "  address  --dir DIR\n"
    "  config   --dir DIR --label NAME --beacon 0|1 --listen LAN:8765 --public-status FILE\n"
    "  dry-run  --dir DIR --type register|heartbeat\n"
    "  once     --dir DIR\n"
    "  run      --dir DIR\n"
    "  status   --dir DIR\n"
    "  health   [--api URL]\n"
    "  version\n";

// Standard output carries the results: a write or the final flush that fails is the command's
// failure ("write standard output: No space left on device"), reported like any other error.
std::optional<Error> outputError;

void putOut(std::string_view text) {
    if (!outputError && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        outputError = Error::sys("write", "standard output", errno);
}

void flushOut() {
    if (std::fflush(stdout) != 0 && !outputError) outputError = Error::sys("write", "standard output", errno);
}

// Standard error gets its text only after standard output is flushed, so two streams written
// into one file keep the order in which the command wrote them.
void putErr(std::string_view text) {
    flushOut();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void putLine(std::string_view text) {
    putOut(text);
    putOut("\n");
}

std::string usageText() { return std::string(kUsageHead) + std::string(agent::AgentVersion) + std::string(kUsageTail); }

[[noreturn]] void usageExit() {
    putErr(usageText());
    std::exit(2);
}

// An operation failed: its text on standard error (after a failure of standard output, if
// any), status 1.
[[noreturn]] void exitErr(const Error& e) {
    flushOut();
    if (outputError) putErr(outputError->text + "\n");
    putErr(e.text + "\n");
    std::exit(1);
}

// The end of a command that succeeded: 0, or 1 when what it printed could not be written.
int finish() {
    flushOut();
    if (!outputError) return 0;
    putErr(outputError->text + "\n");
    return 1;
}

template <class T>
T valueOrExit(Result<T> r) {
    if (!r) exitErr(r.error());
    return std::move(*r);
}

// Returns when the operation succeeded.
void exitOnError(const Status& s) {
    if (!s) exitErr(s.error());
}

FlagSet dirFlag(std::string command) {
    FlagSet fs{std::move(command), {}};
    fs.define("dir", std::string{agent::kDefaultDir}, "state directory on the router");
    return fs;
}

// The state directory the --dir flag names.
statedir::Dir stateDir(const FlagSet& fs) { return agent::stateDir(fs.get("dir")); }

// A bad command line shows the usage text, never the parser's own message.
void parseFS(FlagSet& fs, const Args& args) {
    if (!flags::parse(fs, args)) usageExit();
}

// The arguments after the flags, for the commands that take some (note, backup, restore); a bad
// command line shows the usage text.
Args operandsOrExit(FlagSet& fs, const Args& args) {
    const auto at = flags::parseToOperands(fs, args);
    if (!at) usageExit();
    return Args(args.begin() + static_cast<std::ptrdiff_t>(*at), args.end());
}

// init and address: the state directory in, the key's address out.
void printAddress(std::string command, Result<std::string> (*operation)(const statedir::Dir&), const Args& args) {
    FlagSet fs = dirFlag(std::move(command));
    parseFS(fs, args);
    putLine(valueOrExit(operation(stateDir(fs))));
}

void cmdInit(const Args& args) { printAddress("init", agent::Init, args); }

void cmdImport(const Args& args) {
    FlagSet fs = dirFlag("import");
    fs.define("key-file", "", "hex key or v3 keystore JSON to import");
    fs.define("pass-file", "", "passphrase file, required for a JSON keystore");
    parseFS(fs, args);
    if (fs.get("key-file").empty()) {
        putErr("import needs --key-file\n");
        std::exit(2);
    }
    putLine(valueOrExit(agent::Import(stateDir(fs), fs.get("key-file"), fs.get("pass-file"))));
}

void cmdAddress(const Args& args) { printAddress("address", agent::Address, args); }

void cmdConfig(const Args& args) {
    FlagSet fs = dirFlag("config");
    fs.define("label", "", "public agent name");
    fs.define("api", std::string{agent::kDefaultAPI}, "ledger API base");
    fs.define("beacon", "0", "1 to serve the LAN beacon");
    fs.define("listen", "", "LAN IPv4:8765");
    fs.define("public-status", "", "status JSON copied for the SoftCenter page");
    fs.define("check", "", "1 to print the verdict on the settings and store nothing");
    fs.define("proxy", "", "with --check: the proxy the add-on would hand the agent");
    parseFS(fs, args);
    // Every flag left out takes its default: the command writes a whole configuration.
    const std::string& beacon = fs.get("beacon");
    agent::Config cfg{fs.get("label"), fs.get("api"), 300, beacon == "1" || beacon == "true",
                      fs.get("listen"), fs.get("public-status")};
    if (const std::string& check = fs.get("check"); check == "1" || check == "true") {
        putLine(agent::encodeVerdict(agent::judge(cfg, fs.get("proxy"))));
        return;
    }
    if (!fs.get("proxy").empty()) usageExit();  // the proxy is the add-on's setting, never stored here
    exitOnError(agent::SaveConfig(stateDir(fs), std::move(cfg)));
}

void cmdDryRun(const Args& args) {
    FlagSet fs = dirFlag("dry-run");
    fs.define("type", "register", "register or heartbeat");
    parseFS(fs, args);
    canon::Map result = valueOrExit(agent::DryRun(stateDir(fs), fs.get("type")));
    putOut(valueOrExit(indentedJSON(canon::Value{std::move(result)})));
}

void cmdOnce(const Args& args) {
    FlagSet fs = dirFlag("once");
    parseFS(fs, args);
    const Context ctx = Context::background().withTimeout(45s);
    const Status done = agent::Once(ctx, stateDir(fs));
    ctx.cancel();
    exitOnError(done);
}

void cmdRun(const Args& args) {
    FlagSet fs = dirFlag("run");
    fs.define("log", "", "log file instead of standard output");
    parseFS(fs, args);
    exitOnError(agent::Run(Context::background(), stateDir(fs), fs.get("log")));
}

// note --log FILE TEXT...: one line of the service's own in the daemon's log file.
void cmdNote(const Args& args) {
    FlagSet fs{"note", {}};
    fs.define("log", "", "log file to append to");
    const Args words = operandsOrExit(fs, args);
    if (fs.get("log").empty()) {
        putErr("note needs --log\n");
        std::exit(2);
    }
    std::string text;
    for (const std::string& w : words) {
        if (&w != &words.front()) text += ' ';
        text += w;
    }
    exitOnError(agent::Note(fs.get("log"), text));
}

void cmdStatus(const Args& args) {
    FlagSet fs = dirFlag("status");
    parseFS(fs, args);
    putOut(valueOrExit(agent::StatusText(stateDir(fs))));
}

// info --dir DIR: the directory's facts as KEY=value lines, for the add-on's scripts.
void cmdInfo(const Args& args) {
    FlagSet fs = dirFlag("info");
    parseFS(fs, args);
    putOut(agent::encodeInfo(valueOrExit(agent::ReadInfo(stateDir(fs)))));
}

void cmdHealth(const Args& args) {
    FlagSet fs{"health", {}};
    fs.define("api", std::string{agent::kDefaultAPI}, "ledger API base");
    parseFS(fs, args);
    const Context ctx = Context::background().withTimeout(20s);
    const agent::HealthAnswer answer = agent::Health(ctx, fs.get("api"));
    ctx.cancel();
    if (!answer.body.empty()) putLine(answer.body);
    if (answer.error) exitErr(*answer.error);
}

// check --dir DIR [--out FILE]: the connection check, one JSON line per step as it ends; with
// --out the steps so far also replace FILE (for a web page to poll). Exit 1 when a step failed.
void cmdCheck(const Args& args) {
    FlagSet fs = dirFlag("check");
    fs.define("out", "", "file the steps so far are written to, for the web page");
    parseFS(fs, args);
    const std::string& out = fs.get("out");
    const std::int64_t started = nowMillis();
    std::optional<Error> outFailed;
    const auto keep = [&](const std::vector<agent::CheckStep>& steps, bool done) {
        if (out.empty() || outFailed) return;
        if (Status s = files::atomicWrite(out, agent::encodeCheck(started, steps, done), 0644, files::Folder::Shared); !s)
            outFailed = s.error();
    };
    std::size_t printed = 0;
    const Context ctx = Context::background().withTimeout(90s);
    const auto steps = agent::CheckConnection(ctx, stateDir(fs), [&](const std::vector<agent::CheckStep>& sofar) {
        for (; printed < sofar.size(); ++printed) putLine(agent::encodeStep(sofar[printed]));
        flushOut();
        keep(sofar, false);
    });
    ctx.cancel();
    keep(steps, true);
    if (outFailed) exitErr(*outFailed);
    for (const agent::CheckStep& s : steps)
        if (s.result == "failed") exitErr(Error::msg("connection check failed: " + s.step));
}

// diagnose --dir DIR [--log FILE] [--check FILE] [--out FILE]: the bundle for a support request,
// on standard output or replacing FILE.
void cmdDiagnose(const Args& args) {
    FlagSet fs = dirFlag("diagnose");
    fs.define("log", "", "the daemon's log file");
    fs.define("check", "", "a connection check's file (check --out)");
    fs.define("out", "", "file the bundle replaces instead of standard output");
    parseFS(fs, args);
    const std::string bundle = agent::Diagnose(stateDir(fs), {fs.get("log"), fs.get("check")});
    if (fs.get("out").empty()) {
        putOut(bundle);
        return;
    }
    exitOnError(files::atomicWrite(fs.get("out"), bundle, 0644, files::Folder::Shared));
}

// backup --dir DIR FILE: exactly one FILE after the flags.
void cmdBackup(const Args& args) {
    FlagSet fs = dirFlag("backup");
    const Args rest = operandsOrExit(fs, args);
    if (rest.size() != 1) usageExit();
    putOut(agent::encodeTaken(valueOrExit(agent::Backup(stateDir(fs), rest.front()))));
}

// restore --dir DIR FILE [--replace]: after FILE only the word --replace. The KEY=value lines
// go out whatever the result; exit 0 only for a restore done.
void cmdRestore(const Args& args) {
    FlagSet fs = dirFlag("restore");
    fs.define("check", "", "1 to say whether it would restore, and write nothing");
    const Args rest = operandsOrExit(fs, args);
    if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "--replace")) usageExit();
    const std::string& check = fs.get("check");
    const bool checking = check == "1" || check == "true";
    const agent::RestoreReport report = agent::Restore(stateDir(fs), rest.front(), rest.size() == 2, checking);
    putOut(agent::encodeRestoreReport(report));
    const auto done = checking ? agent::RestoreResult::Ready : agent::RestoreResult::Restored;
    if (report.result != done) exitErr(Error::msg(report.error));
}

struct Command {
    std::string_view word;
    void (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"init", cmdInit},       {"import", cmdImport}, {"address", cmdAddress}, {"config", cmdConfig},
    {"dry-run", cmdDryRun},  {"once", cmdOnce},     {"run", cmdRun},         {"status", cmdStatus},
    {"health", cmdHealth},   {"note", cmdNote},     {"backup", cmdBackup},   {"restore", cmdRestore},
    {"check", cmdCheck},     {"diagnose", cmdDiagnose}, {"info", cmdInfo},
};

int dispatch(const Args& argv) {
    if (argv.empty()) usageExit();
    const std::string& word = argv[0];
    if (word == "-h" || word == "help" || word == "--help") {
        putOut(usageText());
        return finish();
    }
    if (word == "version" || word == "-version" || word == "--version") {
        putLine(agent::AgentVersion);
        return finish();
    }
    for (const Command& c : kCommands) {
        if (c.word == word) {
            c.run(Args(argv.begin() + 1, argv.end()));
            return finish();
        }
    }
    usageExit();
}

}  // namespace
}  // namespace tarn::cmd

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // glibc raises its mmap threshold after the first large block is freed, so from the second
    // unlock on the keystore's 4 MiB of scrypt memory would come from the heap and stay with the
    // daemon. A fixed threshold keeps every large block in a mapping of its own, returned to the
    // system when freed. (musl maps large blocks on its own already.)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    return tarn::cmd::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}
