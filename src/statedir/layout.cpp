/*
 * Answers which names belong to the state directory and builds the names and paths derived from
 * them. The public copies share one naming rule, which statusFilesOf reuses to list what goes with
 * an identity.
 */
#include "statedir/layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "base/clock.hpp"
#include "base/files.hpp"

namespace tarn::statedir {

namespace {

constexpr std::string_view kReplacedPrefix = "replaced-";
constexpr std::string_view kJsonSuffix = ".json";

// P without a trailing ".json", then suffix; "" when P is "".
std::string besideStatusCopy(std::string_view publicStatus, std::string_view suffix) {
    if (publicStatus.empty()) return {};
    // The comparison is exact and only the view shrinks: "/www/status.json" becomes "/www/status",
    // then "/www/status.attempt.json", while "status.JSON" keeps its ending.
    if (publicStatus.ends_with(kJsonSuffix)) publicStatus.remove_suffix(kJsonSuffix.size());
    return std::string{publicStatus} + std::string{suffix};
}

}  // namespace

bool isOwnName(std::string_view name) {
    return std::any_of(kLayout.begin(), kLayout.end(), [&](const Entry& e) { return e.name == name; });
}

std::string replacedName() {
    return std::string(kReplacedPrefix) + localTime(nowMillis(), "%Y%m%d-%H%M%S") + "-" + std::to_string(::getpid());
}

std::string attemptCopyPath(std::string_view publicStatus) { return besideStatusCopy(publicStatus, ".attempt.json"); }

std::string historyCopyPath(std::string_view publicStatus) { return besideStatusCopy(publicStatus, ".history.json"); }

std::vector<std::string> statusFilesOf(std::string_view publicStatus) {
    std::vector<std::string> out;
    for (File f : {File::State, File::Status, File::StatusEnv, File::Attempt}) out.emplace_back(nameOf(f));
    std::string copy{publicStatus};
    if (copy.empty()) return out;
    if (!copy.starts_with('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return out;
        copy = files::join(cwd, copy);
    }
    // Both paths are derived before the loop below moves copy away, and from the absolute form, so
    // all three name the same directory.
    std::string attempt = attemptCopyPath(copy);
    std::string history = historyCopyPath(copy);
    // The explicit length 2 keeps the NUL in the search set; without it the literal would end
    // after the line feed.
    for (std::string* p : {&copy, &attempt, &history})
        if (p->find_first_of(std::string_view("\n\0", 2)) == std::string::npos) out.push_back(std::move(*p));
    return out;
}

}  // namespace tarn::statedir
