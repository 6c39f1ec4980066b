#include "agent/config_file.hpp"

#include <cerrno>

#include "base/json_record.hpp"
#include "base/utf8.hpp"
#include "statedir/key_lock.hpp"

namespace tarn::agent {

namespace {

// The stored members, in the order of the file.
constexpr auto kFields = std::tuple{json::field("label", &Config::label), json::field("api", &Config::api),
                                    json::field("intervalSec", &Config::intervalSec),
                                    json::field("beacon", &Config::beacon), json::field("listen", &Config::listen),
                                    json::field("publicStatus", &Config::publicStatus)};

Error typeError(const json::Node& v, std::string_view field, std::string_view want) {
    std::string text = "json: cannot unmarshal ";
    text += json::kindName(v);
    if (v.kind == json::Node::Kind::Number) {
        text += ' ';
        text += v.text;
    }
    text += " into config field ";
    text += field;
    text += " of type ";
    text += want;
    return Error::msg(std::move(text));
}

// Decodes text over `cfg`. Members are applied in document order, so when a key repeats
// (in any letter case) the last one wins; unknown keys are ignored.
Status decodeInto(Config& cfg, std::string_view bytes) {
    auto doc = json::read(bytes);
    if (!doc) return fail(doc.error());
    if (doc->kind == json::Node::Kind::Null) return {};
    if (doc->kind != json::Node::Kind::Object)
        return fail("json: cannot unmarshal " + std::string(json::kindName(*doc)) + " into config");
    Status result;
    json::readRecord(*doc, cfg, kFields, utf8::foldKey,
                     [&](std::string_view field, std::string_view type, const json::Node& v) {
                         result = fail(typeError(v, field, type));
                         return false;
                     });
    return result;
}

}  // namespace

std::string encodeConfig(const Config& cfg) { return json::writeRecord(cfg, kFields, json::Html::Escape); }

Result<Config> decodeConfig(std::string_view bytes) {
    Config cfg = defaultConfig();
    if (Status s = decodeInto(cfg, bytes); !s) return fail(s.error());
    return sanitize(std::move(cfg));
}

statedir::Dir stateDir(std::string path) { return statedir::Dir(std::move(path), &configuredPublicStatus); }

std::string configuredPublicStatus(const statedir::Dir& dir) {
    const auto cfg = LoadConfig(dir);
    return cfg ? cfg->publicStatus : defaultConfig().publicStatus;
}

Result<Config> LoadConfig(const statedir::Dir& dir) {
    auto bytes = dir.read(statedir::File::Config);
    if (!bytes) {
        if (bytes.error().is(ENOENT)) return defaultConfig();
        return fail(bytes.error());
    }
    return decodeConfig(*bytes);
}

Status SaveConfig(const statedir::Dir& dir, Config cfg) {
    if (Status made = dir.create(); !made) return made;
    (void)dir.makePrivate();  // best effort: an existing directory may belong to someone else
    auto keys = statedir::lockKeys(dir, statedir::LockMode::Shared);
    if (!keys) return fail(keys.error().error);
    return dir.write(statedir::File::Config, encodeConfig(sanitize(std::move(cfg))));
}

}  // namespace tarn::agent
