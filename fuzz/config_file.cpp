// config.json: LoadConfig on a file holding the input, then the writer.
//   - loading is deterministic, and a loaded record is already sanitised;
//   - SaveConfig of a loaded record writes exactly encodeConfig of it, and loading that file
//     gives the same record back (so a second save writes the same bytes again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/config_file.hpp"
#include "base/files.hpp"
#include "check.hpp"

namespace {

namespace agent = tarn::agent;

std::string describe(const agent::Config& c) {
    return "label=" + c.label + " api=" + c.api + " interval=" + std::to_string(c.intervalSec) +
           " beacon=" + (c.beacon ? "1" : "0") + " listen=" + c.listen + " publicStatus=" + c.publicStatus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string in = tarn::fuzz::scratchSub("in");
    static const std::string out = tarn::fuzz::scratchSub("out");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tarn::fuzz::writeInput(in + "/config.json", bytes);

    const auto cfg = agent::LoadConfig(tarn::statedir::Dir(in));
    const auto again = agent::LoadConfig(tarn::statedir::Dir(in));
    FUZZ_CHECK(cfg.has_value() == again.has_value(), "loading twice gave different answers");
    if (!cfg) {
        FUZZ_CHECK(cfg.error().what() == again.error().what(), cfg.error().what());
        FUZZ_CHECK(!cfg.error().what().empty(), "an error without text");
        return 0;
    }
    FUZZ_CHECK(*cfg == *again, describe(*cfg));
    FUZZ_CHECK(agent::sanitize(*cfg) == *cfg, describe(*cfg));

    const auto saved = agent::SaveConfig(tarn::statedir::Dir(out), *cfg);
    FUZZ_CHECK(saved.has_value(), saved.error().what());
    const auto written = tarn::files::readFile(out + "/config.json");
    FUZZ_CHECK(written.has_value(), "config.json not readable after SaveConfig");
    FUZZ_CHECK(*written == agent::encodeConfig(*cfg), *written);

    const auto reloaded = agent::LoadConfig(tarn::statedir::Dir(out));
    FUZZ_CHECK(reloaded.has_value(), *written);
    FUZZ_CHECK(*reloaded == *cfg, describe(*cfg) + " | reloaded: " + describe(*reloaded));
    FUZZ_CHECK(agent::encodeConfig(*reloaded) == *written, *written);
    return 0;
}
