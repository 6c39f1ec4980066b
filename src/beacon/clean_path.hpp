#pragma once
#include <string>
#include <string_view>

namespace tarn::beacon {

// The clean form of a rooted request path: one slash between segments, no "." segments,
// ".." resolved (never above the root), a trailing slash kept. "/a//b/./c/../" gives "/a/b/".
std::string cleanPath(std::string_view path);

}  // namespace tarn::beacon
