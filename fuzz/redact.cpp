// The redactor (agent/redact.hpp) as a cycle builds it: secretsOf a key and the state
// directory's key.pass. The input is the passphrase, a NUL byte, then a text template in which
// the bytes 0x01..0x06 stand for the key's hex digits (0x01 lower, 0x02 upper case) and for the
// passphrase (0x03 trimmed, 0x04 lower case, 0x05 upper case, 0x06 as stored, white space
// included). The key is the Keccak-256 of the passphrase file.
//   - Clean's output holds none of the secrets in any of the forms the redactor handles: the
//     key's hex in lower and upper case, and (when it is registered: 16 bytes or more once
//     trimmed) the passphrase as is, in lower and in upper case (Unicode simple case mapping);
//   - a text that holds none of them comes out unchanged.
// Passphrases with a square bracket are left out of the first check: "[redacted]" itself could
// then complete one (a text built around the secret can rebuild it next to the marker, which
// tells nobody anything its author did not know).
#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/redact.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "base/hex.hpp"
#include "sign/curve.hpp"
#include "sign/keccak.hpp"

namespace {

namespace agent = tarn::agent;
namespace utf8 = tarn::utf8;

// The Unicode simple case form the redactor promises, from the C library's C.UTF-8 tables;
// invalid bytes stay as they are, U+00DF has no upper-case form.
std::string caseForm(std::string_view s, bool upper) {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.valid) {
            out += s[i];
        } else {
            char32_t cp = d.cp;
            if (cp < 0x80) cp = upper ? (cp >= 'a' && cp <= 'z' ? cp - 32 : cp) : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
            else if (!(upper && cp == 0xDF) && loc != static_cast<locale_t>(0))
                cp = static_cast<char32_t>(upper ? ::towupper_l(static_cast<wint_t>(cp), loc)
                                                 : ::towlower_l(static_cast<wint_t>(cp), loc));
            utf8::append(out, cp);
        }
        i += d.len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = tarn::fuzz::scratchSub("state");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return -1;
    const std::string_view passFile = input.substr(0, nul);
    const std::string_view layout = input.substr(nul + 1);

    tarn::fuzz::writeInput(dir + "/key.pass", passFile);
    const tarn::sign::Digest digest = tarn::sign::Keccak256(passFile);
    const tarn::sign::PrivateKey key{tarn::Secret(digest.data(), digest.size())};
    const agent::Redactor redactor = agent::secretsOf(tarn::statedir::Dir(dir), key);

    const std::string keyHex = tarn::hex::encode(digest);
    const std::string_view pass = utf8::trimSpace(passFile);
    const std::string forms[] = {keyHex, caseForm(keyHex, true), std::string(pass), caseForm(pass, false),
                                 caseForm(pass, true), std::string(passFile)};
    std::string text;
    for (const char c : layout) {
        if (c >= 1 && c <= 6) text += forms[c - 1];
        else text += c;
    }

    std::vector<std::string_view> secrets{forms[0], forms[1]};
    const bool passRegistered = pass.size() >= 16;
    if (passRegistered) secrets.insert(secrets.end(), {forms[2], forms[3], forms[4]});

    const std::string cleaned = redactor.clean(text);
    const bool bracket = pass.find_first_of("[]") != std::string_view::npos;
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        if (i >= 2 && bracket) break;
        FUZZ_CHECK(cleaned.find(secrets[i]) == std::string::npos,
                   "form " + std::to_string(i) + " of " + std::string(secrets[i]) + " survives in " + cleaned);
    }

    // Cleaning before a cut (the ledger client's answers): a prefix of the cleaned window, never
    // longer than the cut.
    const std::size_t limit = text.size() / 2;
    const std::string_view window = std::string_view(text).substr(0, limit + redactor.longestForm());
    const std::string cut = redactor.cleanCut(window, limit);
    FUZZ_CHECK(cut.size() <= limit, "cut of " + std::to_string(cut.size()) + " bytes beyond " + std::to_string(limit));
    FUZZ_CHECK(redactor.clean(window).starts_with(cut), "the cut " + cut + " is not a prefix of the cleaned window");

    bool holdsOne = false;
    for (const auto s : secrets) holdsOne = holdsOne || text.find(s) != std::string::npos;
    if (!holdsOne) FUZZ_CHECK(cleaned == text, text + " became " + cleaned);
    return 0;
}
