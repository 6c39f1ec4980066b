#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarn::agent {

struct Config {
    std::string Label;
    std::string API;
    std::int32_t IntervalSec = 0;
    bool Beacon = false;
    std::string Listen;
    std::string PublicStatus;
    bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kListenError = "beacon listen must be a LAN IPv4 address on port 8765";

Config defaultConfig();
Result<Config> LoadConfig(const std::string& dir);
Status SaveConfig(const std::string& dir, Config cfg);
Config sanitize(Config cfg);
std::string SanitizeLabel(std::string_view label);
std::string NormalizeAPI(std::string_view api);
bool loopbackAPI(std::string_view api);
Status ValidateListen(std::string_view listen);
// The exact bytes of config.json for a sanitised record.
std::string encodeConfig(const Config& cfg);

}  // namespace tarn::agent
