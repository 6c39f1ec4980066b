#pragma once
#include <string>
#include <string_view>

// How the canonical writer shows a rejected value inside its error texts.
namespace tarn::canon {

// The shortest decimal text that reads back as d: 1.5, 0.0001, 1e-05, 1.2345675e+06, NaN,
// +Inf, -Inf (plain notation for exponents -4 .. 5 or up to the number of digits, else e±XX).
std::string shortestDecimal(double d);

}  // namespace tarn::canon
