/*
 * Keeps the record one cycle leaves for the next and derives the status files from it. publish()
 * saves the Persisted record first, then builds a single PublicStatus and encodes it both as JSON
 * and as KEY=value lines, so the two agree. The field tables tie JSON member names to struct
 * fields and set the order in the file; state.json is read and written through the same table.
 */
#include "agent/state.hpp"

#include <tuple>
#include <utility>

#include "agent/version.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

// state.json's members, in the order of the file.
constexpr auto kStateFields = std::tuple{
    json::field("registered", &Persisted::registered), json::field("registeredLabel", &Persisted::registeredLabel),
    json::field("lastHeartbeatMs", &Persisted::lastHeartbeatMs), json::field("lastOK", &Persisted::lastOK),
    json::field("lastHTTP", &Persisted::lastHTTP), json::field("lastError", &Persisted::lastError),
    json::field("seq", &Persisted::seq)};

// status.json's members: "seq" follows "registered" here.
constexpr auto kStatusFields = std::tuple{
    json::field("module", &PublicStatus::module), json::field("version", &PublicStatus::version),
    json::field("address", &PublicStatus::address), json::field("registered", &PublicStatus::registered),
    json::field("seq", &PublicStatus::seq), json::field("lastHeartbeatMs", &PublicStatus::lastHeartbeatMs),
    json::field("lastOK", &PublicStatus::lastOK), json::field("lastHTTP", &PublicStatus::lastHTTP),
    json::field("lastError", &PublicStatus::lastError), json::field("beacon", &PublicStatus::beacon),
    json::field("api", &PublicStatus::api)};

}  // namespace

// Controls are dropped before trimming, so blanks shielded by an escape byte go as well: "\x1b  a"
// becomes "a". The cut comes last and is not trimmed again: "ab cd" with limit 3 gives "ab " with
// its space.
std::string oneLine(std::string_view text, std::size_t limit) {
    const std::string flat = utf8::withoutControls(text);
    const std::string_view trimmed = utf8::trimSpace(flat);
    std::string out;
    std::size_t count = 0;
    // i moves by bytes and count by code points, so a three-byte character uses one unit of the
    // limit and is not split.
    for (std::size_t i = 0; i < trimmed.size() && count < limit; ++count) {
        const utf8::Decoded d = utf8::decode(trimmed, i);
        if (d.valid) out.append(trimmed.substr(i, d.len));
        else utf8::append(out, utf8::kReplacement);
        i += d.len;
    }
    return out;
}

Persisted loadState(const statedir::Dir& dir) {
    Persisted st;
    const auto bytes = dir.read(statedir::File::State);
    if (!bytes) return st;
    // Invalid bytes inside strings read as U+FFFD rather than spoiling the whole file; a member
    // of the wrong type leaves its field as it was.
    json::readLenient(*bytes, st, kStateFields, utf8::foldKey);
    return st;
}

std::string encodeState(const Persisted& st) { return json::writeRecord(st, kStateFields, json::Html::Escape); }

Status saveState(const statedir::Dir& dir, const Persisted& st) { return dir.write(statedir::File::State, encodeState(st)); }

// lastError is flattened and cut here, while st keeps the full text for state.json. A beacon that
// is switched on but has no listen address is reported as "off".
PublicStatus publicStatus(const Config& cfg, std::string_view address, const Persisted& st) {
    return PublicStatus{
        .module = "tarn_ledger",
        .version = std::string{AgentVersion},
        .address = std::string{address},
        .registered = st.registered,
        .seq = st.seq,
        .lastHeartbeatMs = st.lastHeartbeatMs,
        .lastOK = st.lastOK,
        .lastHTTP = st.lastHTTP,
        .lastError = oneLine(st.lastError, kLastErrorLimit),
        .beacon = cfg.beacon && !cfg.listen.empty() ? cfg.listen : "off",
        .api = cfg.api,
    };
}

std::string encodeStatus(const PublicStatus& ps) { return json::writeRecord(ps, kStatusFields, json::Html::Escape); }

// The keys view string literals and the values are copies, so the lines stay valid after ps is
// gone.
std::array<EnvLine, 8> statusEnvLines(const PublicStatus& ps) {
    return {{
        {"ADDRESS", ps.address},
        {"REGISTERED", ps.registered ? "1" : "0"},
        {"LAST_OK", ps.lastOK ? "1" : "0"},
        {"LAST_HTTP", std::to_string(ps.lastHTTP)},
        {"LAST_MS", std::to_string(ps.lastHeartbeatMs)},
        {"LAST_ERROR", ps.lastError},
        {"SEQ", std::to_string(ps.seq)},
        {"BEACON", ps.beacon},
    }};
}

std::string encodeStatusEnv(const PublicStatus& ps) { return joinLines(statusEnvLines(ps)); }

// Values are written raw, without quoting or escaping: a line feed inside one would start a new
// line in the output. For LAST_ERROR, publicStatus() has already removed line feeds through
// oneLine().
std::string joinLines(std::span<const EnvLine> lines) {
    std::string out;
    for (const auto& [key, value] : lines) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    return out;
}

// state.json goes first, so a failure in a status file does not lose the state of the cycle. The
// JSON text is encoded once and reused, which keeps the public copy identical to status.json.
Status publish(const statedir::Dir& dir, const Config& cfg, std::string_view address, const Persisted& st) {
    if (Status saved = saveState(dir, st); !saved) return saved;
    const PublicStatus ps = publicStatus(cfg, address, st);
    const std::string status = encodeStatus(ps);
    if (Status s = dir.write(statedir::File::Status, status); !s) return s;
    if (Status s = dir.write(statedir::File::StatusEnv, encodeStatusEnv(ps)); !s) return s;
    // Having no public copy configured counts as success.
    if (cfg.publicStatus.empty()) return {};
    return statedir::writePublicCopy(cfg.publicStatus, status);
}

}  // namespace tarn::agent
