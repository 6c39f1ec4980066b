#include "agent/redact.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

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

// A text and, for each of its bytes, the offset in the original text it comes from; all bytes
// of a replacement carry the offset where the secret it replaced began.
struct Traced {
    std::string text;
    std::vector<std::size_t> origin;
};

Traced traced(std::string_view text) {
    Traced t{std::string(text), std::vector<std::size_t>(text.size())};
    for (std::size_t i = 0; i < text.size(); ++i) t.origin[i] = i;
    return t;
}

// Every non-overlapping occurrence of needle, scanning once from the left.
Traced replaceAll(const Traced& in, std::string_view needle) {
    Traced out;
    std::size_t from = 0;
    const auto keep = [&](std::size_t end) {
        out.text.append(in.text, from, end - from);
        out.origin.insert(out.origin.end(), in.origin.begin() + static_cast<std::ptrdiff_t>(from),
                          in.origin.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (std::size_t at; (at = in.text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
        keep(at);
        out.text.append(kRedacted);
        out.origin.insert(out.origin.end(), kRedacted.size(), in.origin[at]);
    }
    keep(in.text.size());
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

std::vector<Secret> Redactor::forms() const {
    std::vector<Secret> list;
    {
        std::lock_guard lock(mu);
        list.reserve(3 * secrets.size());
        for (const Secret& s : secrets) list.push_back(s.copy());
    }
    std::vector<Secret> out;
    out.reserve(list.size() * 3);
    for (const Secret& s : list) {
        if (s.empty()) continue;
        out.push_back(s.copy());
        out.push_back(caseForm(s.view(), false));
        out.push_back(caseForm(s.view(), true));
    }
    return out;
}

std::size_t Redactor::longestForm() const {
    std::size_t longest = 0;
    for (const Secret& f : forms()) longest = std::max(longest, f.size());
    return longest;
}

std::string Redactor::clean(std::string_view text) const { return cleanCut(text, text.size()); }

std::string Redactor::cleanCut(std::string_view text, std::size_t limit) const {
    Traced t = traced(text);
    for (const Secret& form : forms()) t = replaceAll(t, form.view());
    // The cut falls where the original text reached `limit`: a secret that began before it is
    // blanked as a whole, and what began after it, whole or not, is gone.
    const auto end = std::lower_bound(t.origin.begin(), t.origin.end(), limit);
    t.text.resize(std::min<std::size_t>(static_cast<std::size_t>(end - t.origin.begin()), limit));
    return std::move(t.text);
}

std::string clean(const Redactor* r, std::string_view text) {
    if (!r) return std::string{text};
    return r->clean(text);
}

Redactor secretsOf(const statedir::Dir& dir, const sign::PrivateKey& key) {
    Redactor r;
    r.add(hex::encodeSecret(key.bytes.bytes()).view());
    if (auto pass = dir.readSecret(statedir::File::KeyPass)) r.add(pass->view());
    return r;
}

}  // namespace tarn::agent
