/*
 * Holds the version string that publicStatus() puts into status.json, beside fixed texts for a
 * directory, two API addresses and a label.
 */
#pragma once
#include <string_view>

namespace tarn::agent {

// state_test.cpp spells this value out in its expected status.json, so change both together.
inline constexpr std::string_view AgentVersion = "1.0.0";
inline constexpr std::string_view kDefaultDir = "/jffs/tarn_ledger";
inline constexpr std::string_view kDefaultAPI = "https://ledger.tarn.network/agent-ledger/api";
inline constexpr std::string_view kAlternateAPI = "https://ledger-eu.tarn.network/agent-ledger/api";
inline constexpr std::string_view kDefaultLabel = "AX86U 常开节点";

}  // namespace tarn::agent
