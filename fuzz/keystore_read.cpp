// Reading keystore documents (keystore::readDocument), the first thing unlocking does with a
// file that came from another wallet. For any bytes:
//   - reading is deterministic;
//   - the fields of an accepted document, written back as a plain document, read back the same;
//   - the same document with every member name in capitals reads the same (names match in
//     any letter case).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_string.hpp"
#include "check.hpp"
#include "keystore/read_model.hpp"

namespace {

using tarn::keystore::Document;
using tarn::keystore::KDFParams;

std::string str(std::string_view s) { return tarn::json::quote(s, tarn::json::Html::Keep); }

// A document holding exactly the fields read; `upper` writes every member name in capitals.
std::string writeBack(const Document& d, bool upper) {
    const auto name = [&](std::string_view n) {
        std::string out{n};
        if (upper)
            for (char& c : out)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return str(out);
    };
    const auto& c = d.crypto;
    std::string s = "{" + name("crypto") + ":{" + name("cipher") + ":" + str(c.cipher) + "," + name("ciphertext") +
                    ":" + str(c.cipherText) + "," + name("cipherparams") + ":{" + name("iv") + ":" + str(c.iv) +
                    "}," + name("kdf") + ":" + str(c.kdf);
    if (c.kdfParams) {
        const KDFParams& p = *c.kdfParams;
        s += "," + name("kdfparams") + ":{" + name("dklen") + ":" + std::to_string(p.dklen) + "," + name("n") + ":" +
             std::to_string(p.n) + "," + name("p") + ":" + std::to_string(p.p) + "," + name("r") + ":" +
             std::to_string(p.r) + "," + name("salt") + ":" + str(p.salt) + "," + name("c") + ":" +
             std::to_string(p.c) + "," + name("prf") + ":" + str(p.prf) + "}";
    }
    s += "," + name("mac") + ":" + str(c.mac) + "}," + name("version") + ":" + std::to_string(d.version) + "}";
    return s;
}

bool same(const Document& a, const Document& b) {
    const auto& x = a.crypto;
    const auto& y = b.crypto;
    if (x.cipher != y.cipher || x.cipherText != y.cipherText || x.iv != y.iv || x.kdf != y.kdf || x.mac != y.mac ||
        a.version != b.version || x.kdfParams.has_value() != y.kdfParams.has_value())
        return false;
    if (!x.kdfParams) return true;
    const KDFParams& p = *x.kdfParams;
    const KDFParams& q = *y.kdfParams;
    return p.dklen == q.dklen && p.n == q.n && p.p == q.p && p.r == q.r && p.salt == q.salt && p.c == q.c &&
           p.prf == q.prf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = tarn::keystore::readDocument(text);
    const auto second = tarn::keystore::readDocument(text);
    FUZZ_CHECK(first.has_value() == second.has_value(), "reading twice gave different answers");
    if (!first) return 0;
    FUZZ_CHECK(same(*first, *second), "reading twice gave different fields");

    const std::string plain = writeBack(*first, false);
    const auto reread = tarn::keystore::readDocument(plain);
    FUZZ_CHECK(reread.has_value(), plain);
    FUZZ_CHECK(same(*first, *reread), plain);

    const std::string capitals = writeBack(*first, true);
    const auto upper = tarn::keystore::readDocument(capitals);
    FUZZ_CHECK(upper.has_value(), capitals);
    FUZZ_CHECK(same(*first, *upper), capitals);
    return 0;
}
