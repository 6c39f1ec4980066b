#pragma once
// The verdict of a decoder on bytes from outside that its caller answers differently by kind
// (a damaged file, one beyond the limits, one that tries to reach what it must not).
#include <expected>
#include <string>

namespace tarn {

struct Refusal {
    enum class Kind { Malformed, TooLarge, Unsafe };
    Kind kind;
    std::string text;  // one line saying what was refused
};

template <class T>
using Checked = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(Refusal::Kind kind, std::string text) {
    return std::unexpected(Refusal{kind, std::move(text)});
}

}  // namespace tarn
