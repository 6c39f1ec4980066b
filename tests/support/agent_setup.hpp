#pragma once
// What many tests set up for the agent: options that keep the developer's shell away from its
// HTTP client, and config.json as the config command writes it. Header-only.
#include <map>
#include <string>

#include "support/process.hpp"

namespace tarn::test {

// The variables that steer the agent's HTTP client (proxies, certificates, a CGI's request).
inline constexpr const char* kClientVars[] = {"HTTP_PROXY", "http_proxy",   "HTTPS_PROXY",  "https_proxy",
                                              "NO_PROXY",   "no_proxy",     "ALL_PROXY",    "all_proxy",
                                              "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"};

// Options under which nothing from the developer's shell steers the agent's HTTP client; `env`
// sets what a case needs.
inline Options clientEnv(const std::map<std::string, std::string>& env = {}) {
    Options o;
    for (const char* v : kClientVars)
        if (!env.contains(v)) o.unsetEnv.push_back(v);
    o.env = env;
    return o;
}

// config.json's exact bytes for these settings, as the config command writes them (the label
// and paths as their JSON text: "a\\u003cb" for a<b).
inline std::string configOf(const std::string& label, const std::string& api = "http://127.0.0.1:9",
                            bool beacon = false, const std::string& listen = "", const std::string& publicStatus = "") {
    return "{\n  \"label\": \"" + label + "\",\n  \"api\": \"" + api + "\",\n  \"intervalSec\": 300,\n  \"beacon\": " +
           (beacon ? "true" : "false") + ",\n  \"listen\": \"" + listen + "\",\n  \"publicStatus\": \"" +
           publicStatus + "\"\n}\n";
}

}  // namespace tarn::test
