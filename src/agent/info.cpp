/*
 * Answers questions about the state directory from its files, with the key lock held shared for
 * the whole of each read. StatusText passes on stored bytes or builds a short record. ReadInfo
 * gathers one Info, which encodeInfo later turns into lines without touching the directory or a
 * lock.
 */
#include "agent/info.hpp"

#include <utility>

#include "agent/attempt.hpp"
#include "agent/config_file.hpp"
#include "agent/daemon_pid.hpp"
#include "agent/version.hpp"
#include "base/json_string.hpp"
#include "base/utf8.hpp"
#include "keystore/keydir.hpp"
#include "sign/address.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

using statedir::File;

// What info prints of a text it reads from a file: one line, as status.env's texts are.
constexpr std::size_t kTextLimit = 160;

}  // namespace

Result<std::string> StatusText(const statedir::Dir& dir) {
    const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    if (!keys) return fail(keys.error().error);
    auto status = dir.readLiteral(File::Status);
    if (status) return std::move(*status);
    auto address = keystore::Address(dir);
    if (!address) return fail(status.error());
    // The address goes through json::quote, while the fixed lastError text already carries its own
    // quotes.
    return "{\"module\":\"tarn_ledger\",\"version\":" + json::quote(AgentVersion, json::Html::Keep) +
           ",\"address\":" + json::quote(*address, json::Html::Keep) +
           ",\"registered\":false,\"lastOK\":false,\"lastError\":\"等待首次心跳\"}\n";
}

Result<Info> ReadInfo(const statedir::Dir& dir) {
    const auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared, statedir::WithoutLock::ReadOnly);
    if (!keys) return fail(keys.error().error);
    Info info;
    info.key = keystore::exists(dir);
    if (info.key) {
        if (auto text = dir.read(File::AddressTxt)) {
            const std::string_view address = utf8::trimSpace(*text);
            // The check runs on the trimmed text, so a line feed at the file's end does no harm;
            // other content leaves the address empty without an error.
            if (sign::isAddressText(address)) info.address = std::string(address);
        }
    }
    info.daemon = runningDaemon(dir);
    const auto cfg = LoadConfig(dir);
    // Needs info.address, so it must come after the key block above.
    info.status = publicStatus(cfg ? *cfg : defaultConfig(), info.address, loadState(dir));
    const Attempt attempt = loadAttempt(dir);
    info.failure = oneLine(attempt.failure, kTextLimit);
    info.attemptMs = attempt.atMs;
    // A stored wake-up time can outlive its daemon: with atMs 1000, nextMs 61000 and no daemon,
    // attemptMs stays 1000 and nextMs becomes 0.
    info.nextMs = info.daemon ? attempt.nextMs : 0;
    return info;
}

std::string encodeInfo(const Info& info) {
    const auto env = statusEnvLines(info.status);
    // env must not be empty and must begin with ADDRESS, which is placed here by position, not
    // looked up by name.
    std::vector<std::pair<std::string_view, std::string>> lines{
        {"KEY", info.key ? "present" : "missing"},
        env.front(),
        {"RUNNING", info.daemon ? "1" : "0"},
        {"PID", info.daemon ? std::to_string(*info.daemon) : ""},
    };
    // Skips the entry already placed: four lines above, seven here and three below make fourteen.
    lines.insert(lines.end(), env.begin() + 1, env.end());
    lines.push_back({"CLASS", info.failure});
    lines.push_back({"ATTEMPT_MS", std::to_string(info.attemptMs)});
    lines.push_back({"NEXT_MS", std::to_string(info.nextMs)});
    return joinLines(lines);
}

}  // namespace tarn::agent
