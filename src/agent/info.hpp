#pragma once
// What the state directory shows to those who ask instead of reading its files: the status
// command's status.json, and the info command's KEY=value lines for the add-on's scripts.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/state.hpp"
#include "base/error.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

// status: under the key lock held shared, status.json's bytes as they are, read at the path the
// command has always read (Dir::literalPathOf); without it, the stored key's address in a short
// record ({"module":…,"version":…,"address":…,"registered":false,"lastOK":false,"lastError":…}
// and a line feed). Errors: the lock's, and status.json's read error when the key cannot be
// loaded either.
Result<std::string> StatusText(const statedir::Dir& dir);

// What info tells.
struct Info {
    bool key = false;            // key.json is there
    std::string address;         // address.txt's address when key.json is there and it holds one, else ""
    std::optional<pid_t> daemon; // the holder of the daemon lock (runningDaemon)
    PublicStatus status;         // what the next publish would put in status.env, from state.json and config.json
    std::string failure;         // the last attempt's class, "" when ok or none
    std::int64_t attemptMs = 0;  // when the last attempt ended, 0 when none
    std::int64_t nextMs = 0;     // when the running daemon wakes next, 0 when none runs
};

// info: opens the directory under the key lock held shared (a cut-off restore is completed or
// dropped first; a key.lock that is not there is not made) and reads it; never unlocks the key,
// never takes the daemon lock, writes nothing else. A missing directory tells a missing key. A
// config.json that does not read counts as the defaults. Errors: the key lock's only.
Result<Info> ReadInfo(const statedir::Dir& dir);

// KEY=, ADDRESS=, RUNNING=, PID=, then status.env's lines but ADDRESS (REGISTERED=, LAST_OK=,
// LAST_HTTP=, LAST_MS=, LAST_ERROR=, SEQ=, BEACON=), then CLASS=, ATTEMPT_MS=, NEXT_MS=: every
// line always, each value one line.
std::string encodeInfo(const Info& info);

}  // namespace tarn::agent
