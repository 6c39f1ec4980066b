/*
 * Splits a path at its slashes, keeps the segments on a stack that ".." pops, and joins what is
 * left.
 */
#include "beacon/clean_path.hpp"

#include <vector>

namespace tarn::beacon {

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(i, end - i);
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        i = end + 1;
    }
    std::string out;
    for (const auto seg : kept) {
        out += '/';
        out += seg;
    }
    // back() is reached only when a segment was kept, so an empty path safely gives "/".
    if (out.empty() || path.back() == '/') out += '/';
    return out;
}

}  // namespace tarn::beacon
