#include "agent/state.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agent/version.hpp"
#include "base/files.hpp"
#include "base/json_string.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

using Json = nlohmann::ordered_json;

// One member per line, two-space indent, "key": value, "}" and a line feed at the end.
class IndentedObject {
public:
    IndentedObject& str(std::string_view key, std::string_view value) {
        std::string v;
        json::appendString(v, value, json::Html::Escape);
        return raw(key, v);
    }
    IndentedObject& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    IndentedObject& integer(std::string_view key, std::int64_t value) { return raw(key, std::to_string(value)); }
    std::string text() const { return out_ + (out_.empty() ? "{}\n" : "\n}\n"); }

private:
    IndentedObject& raw(std::string_view key, std::string_view value) {
        out_ += out_.empty() ? "{\n  " : ",\n  ";
        json::appendString(out_, key, json::Html::Escape);
        out_ += ": ";
        out_ += value;
        return *this;
    }
    std::string out_;
};

// Keys match regardless of letter case.
bool sameKey(std::string_view key, std::string_view name) {
    return utf8::foldKey(key) == utf8::asciiLower(name);
}

// A JSON integer that fits the field's width; floats, exponents and out-of-range values do not.
template <class Int>
std::optional<Int> integerOf(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) return static_cast<Int>(i);
    } else if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
    }
    return std::nullopt;
}

// Takes one member into the record: null and wrongly typed values leave the field as it was.
void decodeMember(persisted& st, std::string_view key, const Json& v) {
    const auto setBool = [&](bool& field) { if (v.is_boolean()) field = v.get<bool>(); };
    const auto setString = [&](std::string& field) { if (v.is_string()) field = v.get<std::string>(); };
    if (sameKey(key, "registered")) setBool(st.Registered);
    else if (sameKey(key, "registeredLabel")) setString(st.RegisteredLabel);
    else if (sameKey(key, "lastHeartbeatMs")) { if (auto i = integerOf<std::int64_t>(v)) st.LastHeartbeatMs = *i; }
    else if (sameKey(key, "lastOK")) setBool(st.LastOK);
    else if (sameKey(key, "lastHTTP")) { if (auto i = integerOf<std::int32_t>(v)) st.LastHTTP = *i; }
    else if (sameKey(key, "lastError")) setString(st.LastError);
    else if (sameKey(key, "seq")) { if (auto i = integerOf<std::int64_t>(v)) st.Seq = *i; }
}

}  // namespace

std::string oneLine(std::string_view text, std::size_t limit) {
    std::string flat{text};
    for (char& c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    const std::string_view trimmed = utf8::trimSpace(flat);
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < trimmed.size() && count < limit; ++count) {
        const utf8::Decoded d = utf8::decode(trimmed, i);
        if (d.valid) out.append(trimmed.substr(i, d.len));
        else utf8::append(out, utf8::kReplacement);
        i += d.len;
    }
    return out;
}

persisted loadState(const std::string& dir) {
    persisted st;
    const auto bytes = files::readFile(files::join(dir, "state.json"));
    if (!bytes) return st;
    Json doc;
    try {
        // Invalid bytes inside strings read as U+FFFD rather than spoiling the whole file.
        doc = Json::parse(utf8::toValid(*bytes));
    } catch (const Json::exception&) {
        return st;
    }
    if (!doc.is_object()) return st;
    for (const auto& [key, value] : doc.items()) decodeMember(st, key, value);
    return st;
}

std::string encodeState(const persisted& st) {
    return IndentedObject{}
        .boolean("registered", st.Registered)
        .str("registeredLabel", st.RegisteredLabel)
        .integer("lastHeartbeatMs", st.LastHeartbeatMs)
        .boolean("lastOK", st.LastOK)
        .integer("lastHTTP", st.LastHTTP)
        .str("lastError", st.LastError)
        .integer("seq", st.Seq)
        .text();
}

Status saveState(const std::string& dir, const persisted& st) {
    return files::atomicWrite(files::join(dir, "state.json"), encodeState(st), 0600);
}

PublicStatus publicStatus(const Config& cfg, std::string_view address, const persisted& st) {
    return PublicStatus{
        .Module = "tarn_ledger",
        .Version = std::string{AgentVersion},
        .Address = std::string{address},
        .Registered = st.Registered,
        .Seq = st.Seq,
        .LastHeartbeatMs = st.LastHeartbeatMs,
        .LastOK = st.LastOK,
        .LastHTTP = st.LastHTTP,
        .LastError = oneLine(st.LastError, kLastErrorLimit),
        .Beacon = cfg.Beacon && !cfg.Listen.empty() ? cfg.Listen : "off",
        .API = cfg.API,
    };
}

std::string encodeStatus(const PublicStatus& ps) {
    return IndentedObject{}
        .str("module", ps.Module)
        .str("version", ps.Version)
        .str("address", ps.Address)
        .boolean("registered", ps.Registered)
        .integer("seq", ps.Seq)
        .integer("lastHeartbeatMs", ps.LastHeartbeatMs)
        .boolean("lastOK", ps.LastOK)
        .integer("lastHTTP", ps.LastHTTP)
        .str("lastError", ps.LastError)
        .str("beacon", ps.Beacon)
        .str("api", ps.API)
        .text();
}

std::string encodeStatusEnv(const PublicStatus& ps) {
    const std::pair<std::string_view, std::string> lines[] = {
        {"ADDRESS", ps.Address},
        {"REGISTERED", ps.Registered ? "1" : "0"},
        {"LAST_OK", ps.LastOK ? "1" : "0"},
        {"LAST_HTTP", std::to_string(ps.LastHTTP)},
        {"LAST_MS", std::to_string(ps.LastHeartbeatMs)},
        {"LAST_ERROR", ps.LastError},
        {"SEQ", std::to_string(ps.Seq)},
        {"BEACON", ps.Beacon},
    };
    std::string out;
    for (const auto& [key, value] : lines) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    return out;
}

Status publish(const std::string& dir, const Config& cfg, std::string_view address, const persisted& st) {
    if (Status saved = saveState(dir, st); !saved) return saved;
    const PublicStatus ps = publicStatus(cfg, address, st);
    const std::string status = encodeStatus(ps);
    if (Status s = files::atomicWrite(files::join(dir, "status.json"), status, 0644); !s) return s;
    if (Status s = files::atomicWrite(files::join(dir, "status.env"), encodeStatusEnv(ps), 0644); !s) return s;
    if (cfg.PublicStatus.empty()) return {};
    if (Status s = files::mkdirAll(files::parentDir(cfg.PublicStatus), 0755); !s) return s;
    return files::atomicWrite(cfg.PublicStatus, status, 0644);
}

}  // namespace tarn::agent
