#pragma once
#include <string>
#include <string_view>

namespace tarn {

// A double-quoted literal with backslash escapes, as error texts and the beacon show values:
// \" \\ \a \b \f \n \r \t \v; other ASCII controls and invalid UTF-8 bytes as \xNN; characters a
// reader would not see (non-ASCII controls, separators other than the space, format characters,
// private use, noncharacters) as \uNNNN or \UNNNNNNNN; everything else, non-ASCII included, as is.
std::string quoteLiteral(std::string_view s);

}  // namespace tarn
