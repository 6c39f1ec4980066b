// Unlocking keystore documents (keystore::Decrypt) with one fixed passphrase.
//   - At start: what Encrypt writes decrypts to the same key (for keys at the edges of the
//     valid range too); a 32-byte value that is not a valid key is written but never unlocked.
//   - For any bytes: Decrypt gives a valid key, or fails with "keystore unlock failed" or, only
//     for scrypt parameters beyond the limits, with the "too heavy" text; a key comes only out of
//     a document whose parameters are within the limits.
// So that one input stays fast, documents whose key derivation would cost more than a small
// bound (scrypt n*r*p, PBKDF2 rounds) are left out; documents refused for their parameters
// still run, as they derive nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "base/hex.hpp"
#include "keystore/keystore.hpp"
#include "keystore/read_model.hpp"
#include "sign/curve.hpp"

namespace {

namespace ks = tarn::keystore;

constexpr std::string_view kPassphrase = "fuzz passphrase \xE2\x9C\x93";  // the seeds use it too
constexpr std::uint64_t kMaxScryptWork = 1u << 12;                      // n * r * p
constexpr std::int32_t kMaxRounds = 1 << 12;                            // PBKDF2 c

tarn::Secret fromHex(std::string_view text) {
    auto out = tarn::hex::decodeSecret(text);
    if (!out) std::abort();
    return std::move(*out);
}

// Decrypt(Encrypt(k)) == k for valid keys; a key of zero or of the group order or more is refused.
void encryptRoundTrips() {
    struct Case {
        std::string_view hex;
        bool valid;
    };
    constexpr Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},  // n - 1
        {"4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},  // n
        {"0000000000000000000000000000000000000000000000000000000000000000", false},
    };
    for (const Case& c : cases) {
        const tarn::Secret key = fromHex(c.hex);
        auto doc = ks::Encrypt(key, kPassphrase);
        FUZZ_CHECK(doc.has_value(), c.hex);
        auto back = ks::Decrypt(*doc, kPassphrase);
        if (c.valid) {
            FUZZ_CHECK(back.has_value(), *doc);
            FUZZ_CHECK(back->bytes.view() == key.view(), *doc);
            auto wrong = ks::Decrypt(*doc, "another passphrase");
            FUZZ_CHECK(!wrong && wrong.error().what() == ks::kUnlockFailed, *doc);
        } else {
            FUZZ_CHECK(!back && back.error().what() == ks::kUnlockFailed, *doc);
        }
    }
}

// Whether the document's key derivation parameters are beyond the documented limits (for scrypt,
// only once n, r and p are positive: smaller ones are refused as a failed unlock first).
bool beyondLimits(const ks::Document& doc) {
    if (!doc.crypto.kdfParams) return false;
    const ks::KDFParams& p = *doc.crypto.kdfParams;
    const std::int64_t dklen = p.dklen == 0 ? 32 : p.dklen;
    if (doc.crypto.kdf == "pbkdf2") return p.c < 1 || p.c > ks::kMaxPBKDF2Rounds || dklen > ks::kMaxDKLen;
    if (doc.crypto.kdf != "scrypt" || p.n < 2 || p.r < 1 || p.p < 1) return false;
    using Wide = unsigned __int128;
    const Wide n = static_cast<Wide>(p.n), r = static_cast<Wide>(p.r), par = static_cast<Wide>(p.p);
    return 128 * r * n > ks::kMaxScryptMemory || par > ks::kMaxScryptP || dklen > ks::kMaxDKLen ||
           128 * r * (n + 2 + par) > ks::kMaxScryptAllocation;
}

enum class Cost { Cheap, TooCostly };

// Whether Decrypt may run a key derivation for this document that costs more than the bound.
Cost costOf(std::string_view text) {
    const auto doc = ks::readDocument(text);
    if (!doc || !doc->crypto.kdfParams || beyondLimits(*doc)) return Cost::Cheap;  // nothing derived
    const ks::KDFParams& p = *doc->crypto.kdfParams;
    if (doc->crypto.kdf == "pbkdf2") return p.c > kMaxRounds ? Cost::TooCostly : Cost::Cheap;
    if (doc->crypto.kdf != "scrypt" || p.n < 2 || p.r < 1 || p.p < 1) return Cost::Cheap;
    // Within the limits, so n * r is at most 2^18 and p at most 16.
    const auto work = static_cast<std::uint64_t>(p.n) * static_cast<std::uint64_t>(p.r) * static_cast<std::uint64_t>(p.p);
    return work > kMaxScryptWork ? Cost::TooCostly : Cost::Cheap;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    encryptRoundTrips();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (costOf(text) == Cost::TooCostly) return -1;  // not added to the corpus

    auto key = ks::Decrypt(text, kPassphrase);
    if (!key) {
        const std::string& why = key.error().what();
        FUZZ_CHECK(why == ks::kUnlockFailed || why == ks::kTooHeavy, why);
        if (why == ks::kTooHeavy) {
            const auto doc = ks::readDocument(text);
            FUZZ_CHECK(doc && doc->crypto.kdf == "scrypt" && beyondLimits(*doc), text);
        }
        return 0;
    }
    FUZZ_CHECK(tarn::sign::ValidKey(*key), text);
    const auto doc = ks::readDocument(text);
    FUZZ_CHECK(doc && doc->version == 3 && !beyondLimits(*doc), text);
    // Unlocking is a pure function of the document and the passphrase.
    auto again = ks::Decrypt(text, kPassphrase);
    FUZZ_CHECK(again && again->bytes.view() == key->bytes.view(), text);
    return 0;
}
