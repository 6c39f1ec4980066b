#include "agent/redact.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tarn::agent {

namespace {

constexpr std::size_t kMinSecret = 16;

// Unicode simple case mapping comes from the C library's tables for a UTF-8 locale object;
// the process's own locale is never changed. Without such a locale only ASCII is mapped.
locale_t utf8Locale() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t mapCase(char32_t cp, bool upper) {
    if (cp < 0x80) {
        if (upper && cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
        if (!upper && cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
        return cp;
    }
    // U+00DF has no simple upper-case mapping; some C libraries map it to U+1E9E anyway.
    if (upper && cp == 0xDF) return cp;
    const locale_t loc = utf8Locale();
    if (loc == static_cast<locale_t>(0)) return cp;
    const wint_t in = static_cast<wint_t>(cp);
    return static_cast<char32_t>(upper ? ::towupper_l(in, loc) : ::towlower_l(in, loc));
}

// The secret with every code point case-mapped; invalid bytes are kept as they are.
Secret caseForm(std::string_view s, bool upper) {
    Secret out;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.valid) {
            out.append(s.substr(i, 1));
        } else {
            const char32_t cp = mapCase(d.cp, upper);
            char unit[4];
            std::size_t n;
            if (cp < 0x80) { unit[0] = static_cast<char>(cp); n = 1; }
            else if (cp < 0x800) { unit[0] = static_cast<char>(0xC0 | (cp >> 6)); n = 2; }
            else if (cp < 0x10000) { unit[0] = static_cast<char>(0xE0 | (cp >> 12)); n = 3; }
            else { unit[0] = static_cast<char>(0xF0 | (cp >> 18)); n = 4; }
            for (std::size_t k = 1; k < n; ++k)
                unit[k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
            out.append(std::string_view(unit, n));
            wipeBytes(unit, sizeof unit);
        }
        i += d.len;
    }
    return out;
}

// Every non-overlapping occurrence of needle, scanning once from the left.
std::string replaceAll(std::string_view text, std::string_view needle) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
        out.append(text.substr(from, at - from));
        out.append(kRedacted);
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

Redactor::Redactor(Redactor&& other) noexcept {
    std::lock_guard lock(other.mu);
    secrets = std::move(other.secrets);
}

void Redactor::add(std::string_view text) {
    const std::string_view trimmed = utf8::trimSpace(text);
    if (trimmed.size() < kMinSecret) return;
    Secret entry{trimmed};
    std::lock_guard lock(mu);
    secrets.push_back(std::move(entry));
}

std::string Redactor::clean(std::string_view text) const {
    std::vector<Secret> list;
    {
        std::lock_guard lock(mu);
        list.reserve(secrets.size());
        for (const Secret& s : secrets) list.push_back(s.copy());
    }
    std::string out{text};
    for (const Secret& s : list) {
        if (s.empty()) continue;
        out = replaceAll(out, s.view());
        out = replaceAll(out, caseForm(s.view(), false).view());
        out = replaceAll(out, caseForm(s.view(), true).view());
    }
    return out;
}

std::string clean(const Redactor* r, std::string_view text) {
    if (!r) return std::string{text};
    return r->clean(text);
}

Redactor secretsOf(const std::string& dir, const sign::PrivateKey& key) {
    Redactor r;
    r.add(hex::encodeSecret(key.bytes.bytes()).view());
    if (auto pass = files::readSecretFile(files::join(dir, "key.pass"))) r.add(pass->view());
    return r;
}

}  // namespace tarn::agent
