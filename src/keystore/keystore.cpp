/*
 * Builds and opens passphrase-encrypted key documents on top of OpenSSL. Both directions derive
 * bytes from the passphrase, use the first 16 as the AES key and the next 16 for a MAC over the
 * ciphertext. Encrypt uses fixed scrypt settings and fresh random values; Decrypt takes its
 * settings from the document, so it checks their ranges before deriving and the MAC before
 * decrypting. Failures inside OpenSSL are either turned into an error text or dropped, and its
 * error queue is emptied both ways.
 */
#include "keystore/keystore.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/hex.hpp"
#include "keystore/read_model.hpp"
#include "sign/address.hpp"
#include "sign/keccak.hpp"

namespace tarn::keystore {

namespace {

// The parameters of every document we write: 4 MiB of scrypt memory, six passes over it.
constexpr std::uint64_t kWriteN = 4096;
constexpr std::uint64_t kWriteR = 8;
constexpr std::uint64_t kWriteP = 6;
constexpr std::size_t kDerivedLength = 32;

const std::uint8_t kNothing = 0;

std::string_view chars(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

const std::uint8_t* bytesOrEmpty(const std::uint8_t* p) { return p ? p : &kNothing; }

// "context: <first OpenSSL error>"; the error queue is left empty.
Error cryptoError(std::string_view context) {
    // This text remains when the queue is empty, as when a length check failed before OpenSSL was
    // called.
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return Error::wrap(context, Error::msg(text));
}

Result<Secret> scrypt(std::string_view passphrase, const Secret& salt, std::uint64_t n, std::uint64_t r,
                      std::uint64_t p, std::size_t length) {
    Secret out(length);
    if (EVP_PBE_scrypt(passphrase.empty() ? "" : passphrase.data(), passphrase.size(), bytesOrEmpty(salt.data()),
                       salt.size(), n, r, p, kMaxScryptAllocation, out.data(), length) != 1)
        return fail(cryptoError("keystore: scrypt"));
    return out;
}

Result<Secret> pbkdf2(std::string_view passphrase, const Secret& salt, int rounds, std::size_t length) {
    Secret out(length);
    // The lengths are tested first because the API takes int and the casts below could otherwise
    // change them.
    if (passphrase.size() > INT_MAX || salt.size() > INT_MAX ||
        PKCS5_PBKDF2_HMAC(passphrase.empty() ? "" : passphrase.data(), static_cast<int>(passphrase.size()),
                          bytesOrEmpty(salt.data()), static_cast<int>(salt.size()), rounds, EVP_sha256(),
                          static_cast<int>(length), out.data()) != 1)
        return fail(cryptoError("keystore: pbkdf2"));
    return out;
}

// Borrows from s, which must outlive the span, and checks no bounds: the caller makes sure that
// offset + n fits.
std::span<const std::uint8_t> part(const Secret& s, std::size_t offset, std::size_t n) {
    return {s.data() + offset, n};
}

// The MAC both sides compute: Keccak-256 of derived-key bytes 16..31, then the ciphertext.
sign::Digest macOf(const Secret& derived, const Secret& cipherText) {
    return sign::Keccak256({chars(derived.data() + 16, 16), chars(cipherText.data(), cipherText.size())});
}

// One text for many causes, so the message does not tell a wrong passphrase from a damaged
// document. The queue is cleared so that an error dropped here cannot show up in a later
// cryptoError.
std::unexpected<Error> refuse() {
    ERR_clear_error();
    return fail(std::string(kUnlockFailed));
}

}  // namespace

Result<Secret> randomBytes(std::size_t n) {
    Secret out(n);
    if (n > INT_MAX || RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        return fail(cryptoError("keystore: random source"));
    return out;
}

Result<Secret> aesCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> input) {
    if (key.size() != 16 || iv.size() != 16) return fail("keystore: aes-128-ctr needs a 16-byte key and iv");
    if (input.size() > INT_MAX) return fail("keystore: aes-128-ctr input too long");
    Secret out(input.size());
    if (input.empty()) return out;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                               EVP_CIPHER_CTX_free);
    int written = 0;
    int tail = 0;
    // The encrypting calls serve both directions, since CTR mode XORs the input with a key stream
    // and doing it twice restores it. No padding is added, so the output is as long as the input.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1)
        return fail(cryptoError("keystore: aes-128-ctr"));
    return out;
}

Result<std::string> uuid4() {
    auto random = randomBytes(16);
    if (!random) return fail(random.error());
    Secret& b = *random;
    // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant:
    // 0xAB turns into 0x4B in byte 6, and 0xFF into 0xBF in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex::encode(b.bytes());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

Result<std::string> Encrypt(const Secret& key, std::string_view passphrase) {
    if (key.size() != 32) return fail(std::string(kKeyLength));
    auto salt = randomBytes(32);
    if (!salt) return fail(salt.error());
    auto iv = randomBytes(16);
    if (!iv) return fail(iv.error());
    auto derived = scrypt(passphrase, *salt, kWriteN, kWriteR, kWriteP, kDerivedLength);
    if (!derived) return fail(derived.error());
    auto cipherText = aesCTR(part(*derived, 0, 16), iv->bytes(), key.bytes());
    if (!cipherText) return fail(cipherText.error());
    const sign::Digest mac = macOf(*derived, *cipherText);
    auto id = uuid4();
    if (!id) return fail(id.error());

    // Members in byte order at every level; the file is exactly these 489 bytes.
    std::string out;
    out.reserve(489);
    // The kdfparams text below repeats the kWrite constants and kDerivedLength as literals. Change
    // them together, or Decrypt will derive other bytes and refuse the document.
    out += R"({"address":")" + sign::addressLower(key);
    out += R"(","crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":")" + hex::encode(iv->bytes());
    out += R"("},"ciphertext":")" + hex::encode(cipherText->bytes());
    out += R"(","kdf":"scrypt","kdfparams":{"dklen":32,"n":4096,"p":6,"r":8,"salt":")" +
           hex::encode(salt->bytes());
    out += R"("},"mac":")" + hex::encode(mac);
    out += R"("},"id":")" + *id + R"(","version":3})";
    return out;
}

Result<sign::PrivateKey> Decrypt(std::string_view document, std::string_view passphrase) {
    const std::optional<Document> doc = readDocument(document);
    if (!doc || doc->version != 3) return refuse();
    const CryptoJSON& c = doc->crypto;
    if (c.cipher != "aes-128-ctr" || !c.kdfParams) return refuse();
    const KDFParams& params = *c.kdfParams;
    auto salt = hex::decodeSecret(params.salt);
    if (!salt) return refuse();
    // Zero counts as 32. Anything shorter is refused because the MAC reads derived bytes 16 to 31.
    const std::int32_t dklen = params.dklen == 0 ? 32 : params.dklen;
    if (dklen < 32) return refuse();

    Result<Secret> derived;
    if (c.kdf == "pbkdf2") {
        if (!params.prf.empty() && params.prf != "hmac-sha256") return refuse();
        if (params.c < 1 || params.c > kMaxPBKDF2Rounds || dklen > kMaxDKLen) return refuse();
        derived = pbkdf2(passphrase, *salt, params.c, static_cast<std::size_t>(dklen));
    } else if (c.kdf == "scrypt") {
        // Negative values must be refused before the casts, which would turn them into huge
        // unsigned numbers.
        if (params.n < 2 || params.r < 1 || params.p < 1) return refuse();
        const auto n = static_cast<std::uint64_t>(params.n);
        const auto r = static_cast<std::uint64_t>(params.r);
        const auto p = static_cast<std::uint64_t>(params.p);
        // 32 MiB / 128 is 262144. Documents from Encrypt have n * r = 4096 * 8 = 32768, and their
        // allocation is 128 * 8 * (4096 + 2 + 6) = 4202496 bytes, within both limits.
        if (n * r > kMaxScryptMemory / 128) return fail(std::string(kTooHeavy));
        // n * r is at most 2^18 here, so nothing below overflows.
        if (p > kMaxScryptP || dklen > kMaxDKLen || 128 * r * (n + 2 + p) > kMaxScryptAllocation)
            return fail(std::string(kTooHeavy));
        derived = scrypt(passphrase, *salt, n, r, p, static_cast<std::size_t>(dklen));
    } else {
        return refuse();
    }
    // Settings that pass the range checks can still fail in OpenSSL, such as an n that is not a
    // power of two; that too ends as an unlock failure.
    if (!derived) return refuse();

    auto cipherText = hex::decodeSecret(c.cipherText);
    auto iv = hex::decodeSecret(c.iv);
    auto mac = hex::decodeSecret(c.mac);
    if (!cipherText || !iv || iv->size() != 16 || !mac) return refuse();
    const sign::Digest want = macOf(*derived, *cipherText);
    // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers;
    // its running time does not depend on where they differ. A wrong passphrase is caught here,
    // before anything is decrypted.
    if (mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) return refuse();

    auto plain = aesCTR(part(*derived, 0, 16), iv->bytes(), cipherText->bytes());
    // CTR accepts input of other lengths and the MAC covers the ciphertext whatever its size, so
    // the key length is checked here.
    if (!plain || plain->size() != 32) return refuse();
    sign::PrivateKey key{std::move(*plain)};
    // Zero and values of n or more are not keys.
    if (!sign::ValidKey(key)) return refuse();
    return key;
}

}  // namespace tarn::keystore
