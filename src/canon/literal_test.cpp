/*
 * Pins the text shortestDecimal gives for finite and non-finite doubles, chiefly where plain
 * notation gives way to an exponent.
 */
#include "canon/literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarn::canon {
namespace {

// Rows sit on both sides of each switch: 0.0001 has exponent -4 and stays plain, 0.00001 has -5;
// 123456 has 5 and stays plain, 1e6 has 6.
TEST(ShortestDecimal, PlainOrExponentForm) {
    struct Case { double in; std::string_view want; };
    for (const auto& [in, want] : std::initializer_list<Case>{
             {1.5, "1.5"},
             {-0.25, "-0.25"},
             {0.1, "0.1"},
             {0.0001, "0.0001"},
             {0.00001, "1e-05"},
             {100000.5, "100000.5"},
             {1234567.5, "1.2345675e+06"},
             {1e6, "1e+06"},
             {123456.0, "123456"},
             {4503599627370495.5, "4.5035996273704955e+15"},
             {std::nan(""), "NaN"},
             {std::numeric_limits<double>::infinity(), "+Inf"},
             {-std::numeric_limits<double>::infinity(), "-Inf"},
         }) {
        SCOPED_TRACE(want);
        EXPECT_EQ(shortestDecimal(in), want);
    }
}

}  // namespace
}  // namespace tarn::canon
