#include "canon/literal.hpp"

#include <charconv>
#include <cmath>

namespace tarn::canon {

std::string shortestDecimal(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    // Scientific shortest form, e.g. "-1.2345675e+06": the digits and the exponent.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    // The exponent is read within the text to_chars wrote: buf holds no terminating NUL.
    std::string_view expText = sci.substr(e + 1);
    if (expText.starts_with('+')) expText.remove_prefix(1);
    int exp = 0;
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);
    const int nd = static_cast<int>(digits.size());
    const int point = exp + 1;  // digits before the decimal point

    int eprec = 6;
    if (eprec > nd && nd >= point) eprec = nd;
    if (exp < -4 || exp >= eprec) return std::string(sci);

    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tarn::canon
