// config.json: decoding into the defaults, and the exact bytes the config command stores.
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "base/files.hpp"
#include "base/json_string.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kConfigFile = "config.json";

using utf8::foldKey;

std::string kindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        default: return "number";
    }
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
    std::string text = "json: cannot unmarshal ";
    text += kindName(v);
    if (v.is_number()) {
        text += ' ';
        text += v.dump();
    }
    text += " into config field ";
    text += field;
    text += " of type ";
    text += want;
    return Error::msg(std::move(text));
}

Status setString(std::string& field, const Json& v, std::string_view name) {
    if (!v.is_string()) return fail(typeError(v, name, "string"));
    field = v.get<std::string>();
    return {};
}

Status assign(Config& cfg, std::string_view key, const Json& v) {
    if (v.is_null()) return {};
    const std::string k = foldKey(key);
    if (k == "label") return setString(cfg.Label, v, "label");
    if (k == "api") return setString(cfg.API, v, "api");
    if (k == "listen") return setString(cfg.Listen, v, "listen");
    if (k == "publicstatus") return setString(cfg.PublicStatus, v, "publicStatus");
    if (k == "beacon") {
        if (!v.is_boolean()) return fail(typeError(v, "beacon", "bool"));
        cfg.Beacon = v.get<bool>();
        return {};
    }
    if (k == "intervalsec") {
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        const bool fits = (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= lo &&
                           v.get<std::int64_t>() <= hi) ||
                          (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi));
        if (!fits) return fail(typeError(v, "intervalSec", "int32"));
        cfg.IntervalSec = static_cast<std::int32_t>(v.get<std::int64_t>());
        return {};
    }
    return {};  // unknown keys are ignored
}

// Decodes text over `cfg`. Members are applied in document order, so when a key repeats
// (in any letter case) the last one wins.
Status decodeInto(Config& cfg, std::string_view bytes) {
    // Invalid UTF-8 inside strings reads as U+FFFD instead of failing the whole file.
    const std::string text = utf8::toValid(bytes);
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
    const Json::parser_callback_t collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth != 1) return true;
        if (event == Json::parse_event_t::key) key = parsed.get<std::string>();
        else if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
                 event == Json::parse_event_t::array_end)
            members.emplace_back(key, parsed);
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(text, collect);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (doc.is_null()) return {};
    if (!doc.is_object()) return fail("json: cannot unmarshal " + kindName(doc) + " into config");
    for (const auto& [k, v] : members)
        if (Status s = assign(cfg, k, v); !s) return s;
    return {};
}

void appendMember(std::string& out, std::string_view key, std::string_view rawValue, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += rawValue;
    out += last ? "\n" : ",\n";
}

}  // namespace

std::string encodeConfig(const Config& cfg) {
    const auto str = [](std::string_view s) { return json::quote(s, json::Html::Escape); };
    std::string out = "{\n";
    appendMember(out, "label", str(cfg.Label), false);
    appendMember(out, "api", str(cfg.API), false);
    appendMember(out, "intervalSec", std::to_string(cfg.IntervalSec), false);
    appendMember(out, "beacon", cfg.Beacon ? "true" : "false", false);
    appendMember(out, "listen", str(cfg.Listen), false);
    appendMember(out, "publicStatus", str(cfg.PublicStatus), true);
    out += "}\n";
    return out;
}

Result<Config> LoadConfig(const std::string& dir) {
    auto bytes = files::readFile(files::join(dir, kConfigFile));
    if (!bytes) {
        if (bytes.error().is(ENOENT)) return defaultConfig();
        return fail(bytes.error());
    }
    Config cfg = defaultConfig();
    if (Status s = decodeInto(cfg, *bytes); !s) return fail(s.error());
    return sanitize(std::move(cfg));
}

Status SaveConfig(const std::string& dir, Config cfg) {
    if (Status made = files::mkdirAll(dir, 0700); !made) return made;
    ::chmod(dir.c_str(), 0700);  // best effort: an existing directory may belong to someone else
    return files::atomicWrite(files::join(dir, kConfigFile), encodeConfig(sanitize(std::move(cfg))), 0600);
}

}  // namespace tarn::agent
