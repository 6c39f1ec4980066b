/*
 * Builds error values and searches their cause chain: wrapping leaves errnum at 0, so a wrapped
 * errno is found by walking the causes.
 */
#include "base/error.hpp"

#include <cstring>

namespace tarn {

Error Error::msg(std::string text) { return Error{std::move(text), nullptr, 0}; }

// The text is composed before cause is moved from: "load" around "bad key" gives "load: bad key".
Error Error::wrap(std::string_view context, Error cause) {
    std::string text{context};
    text += ": ";
    text += cause.text;
    return withCause(std::move(text), std::move(cause));
}

Error Error::withCause(std::string text, Error cause) {
    return Error{std::move(text), std::make_shared<const Error>(std::move(cause)), 0};
}

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
    std::string text{op};
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += std::strerror(errnum);
    return Error{std::move(text), nullptr, errnum};
}

int Error::sysErrno() const {
    for (const Error* e = this; e; e = e->cause.get())
        if (e->errnum != 0) return e->errnum;
    return 0;
}

}  // namespace tarn
