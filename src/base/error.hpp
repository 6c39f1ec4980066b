#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarn {

// An error as a value: its full text, the error it wraps (if any) and, for
// operating-system failures, the errno so callers can tell ENOENT or EWOULDBLOCK apart.
struct Error {
    std::string text;
    std::shared_ptr<const Error> cause;
    int errnum = 0;

    // A plain message: "signer mismatch".
    static Error msg(std::string text);
    // "context: <cause text>", keeping the cause attached.
    static Error wrap(std::string_view context, Error cause);
    // A text composed by the caller that embeds the cause's text somewhere; the cause stays attached.
    static Error withCause(std::string text, Error cause);
    // An operating-system failure: "open /x/seq.lock: No such file or directory".
    static Error sys(std::string_view op, std::string_view path, int errnum);

    const std::string& what() const { return text; }
    // The errno of this error or the first wrapped one that carries one; 0 when none does.
    int sysErrno() const;
    bool is(int e) const { return sysErrno() == e; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tarn
