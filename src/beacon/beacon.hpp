#pragma once
#include <string>
#include <string_view>

namespace tarn::beacon {

// {"tarn":"qz-agent","role":"router","version":V,"agent":A,"module":"tarn_ledger"}, V and A
// written as quoted literals; no line feed at the end.
std::string Body(std::string_view version, std::string_view address);

}  // namespace tarn::beacon
