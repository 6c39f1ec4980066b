#include "keystore/read_model.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace tarn::keystore {

namespace {

using json::Node;

// Nesting deeper than this is refused, as common JSON decoders do.
constexpr std::size_t kMaxDepth = 10000;
// The document, its crypto object and the parameter objects inside that.
constexpr std::size_t kObjectLevels = 3;

// Member names compared without regard to case, Unicode letters that fold onto ASCII ones
// (KELVIN SIGN, LONG S, dotted and dotless I) included.
std::string foldName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(name, i);
        switch (d.cp) {
            case 0x212A: out += 'K'; break;
            case 0x017F: out += 'S'; break;
            case 0x0130: case 0x0131: out += 'I'; break;
            default: out.append(name.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

template <std::size_t N>
using Model = std::array<std::string_view, N>;

// null leaves a member as it is; any other JSON type than the member's is an error.
bool readInt(const Node& n, std::int32_t& out) {
    if (n.kind == Node::Kind::Null) return true;
    const auto v = json::integerAs<std::int32_t>(n);
    if (!v) return false;
    out = *v;
    return true;
}

bool readString(const Node& n, std::string& out) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::String) return false;
    out = n.text;
    return true;
}

template <std::size_t N, class OnMember>
bool readObject(const Node& n, const Model<N>& model, OnMember onMember) {
    if (n.kind == Node::Kind::Null) return true;
    if (n.kind != Node::Kind::Object) return false;
    return json::forEachMember(n, model, foldName, onMember);
}

constexpr Model<7> kParamsModel{"dklen", "n", "p", "r", "salt", "c", "prf"};

std::optional<KDFParams> readParams(const Node& n) {
    KDFParams p;
    const bool ok = readObject(n, kParamsModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0: return readInt(v, p.dklen);
            case 1: return readInt(v, p.n);
            case 2: return readInt(v, p.p);
            case 3: return readInt(v, p.r);
            case 4: return readString(v, p.salt);
            case 5: return readInt(v, p.c);
            default: return readString(v, p.prf);
        }
    });
    if (!ok) return std::nullopt;
    return p;
}

constexpr Model<6> kCryptoModel{"cipher", "ciphertext", "cipherparams", "kdf", "kdfparams", "mac"};
constexpr Model<1> kCipherParamsModel{"iv"};
constexpr Model<1> kCryptoCapModel{"kdf"};

bool readCrypto(const Node& n, CryptoJSON& c) {
    return readObject(n, kCryptoModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0: return readString(v, c.cipher);
            case 1: return readString(v, c.cipherText);
            case 2:
                return readObject(v, kCipherParamsModel,
                                  [&](std::size_t, const Node& iv) { return readString(iv, c.iv); });
            case 3: return readString(v, c.kdf);
            case 4:
                // Held as it stands and decoded only when unlocking gets to it: the last one counts.
                c.kdfParams = readParams(v);
                return true;
            default: return readString(v, c.mac);
        }
    });
}

constexpr Model<3> kDocumentModel{"crypto", "Crypto", "version"};

}  // namespace

std::optional<Document> readDocument(std::string_view text) {
    // A byte order mark is not white space; the parser would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Invalid UTF-8 inside strings reads as U+FFFD; outside strings it stays a syntax error.
    const auto tree = json::read(text, {.keepDepth = kObjectLevels, .maxDepth = kMaxDepth});
    if (!tree) return std::nullopt;

    Document doc;
    bool haveCrypto = false;
    std::vector<const Node*> capitalCrypto;
    const bool ok = readObject(*tree, kDocumentModel, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0:
                haveCrypto = haveCrypto || v.kind != Node::Kind::Null;
                return readCrypto(v, doc.crypto);
            case 1:
                capitalCrypto.push_back(&v);
                return true;
            default: return readInt(v, doc.version);
        }
    });
    if (!ok) return std::nullopt;
    for (const Node* n : capitalCrypto) {
        std::string unused;
        const bool read = haveCrypto ? readObject(*n, kCryptoCapModel,
                                                  [&](std::size_t, const Node& v) { return readString(v, unused); })
                                     : readCrypto(*n, doc.crypto);
        if (!read) return std::nullopt;
    }
    return doc;
}

}  // namespace tarn::keystore
