#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "sign/curve.hpp"
#include "statedir/dir.hpp"

namespace tarn::agent {

inline constexpr std::string_view kRedacted = "[redacted]";

// The secret texts of one cycle (key hex, passphrase), blanked out of any text given to clean.
// Entries are trimmed, at least 16 bytes, kept in the order added and wiped on destruction.
struct Redactor {
    mutable std::mutex mu;
    std::vector<Secret> secrets;

    Redactor() = default;
    Redactor(Redactor&& other) noexcept;
    Redactor& operator=(Redactor&&) = delete;

    // Registers text trimmed of white space; shorter than 16 bytes: ignored.
    void add(std::string_view text);
    // text with every secret, and its lower- and upper-case forms, replaced by "[redacted]".
    std::string clean(std::string_view text) const;
    // The first `limit` bytes of text, cleaned before they are cut: a secret that begins before
    // the cut is blanked whole, even when it reaches past it, provided text holds it whole; the
    // caller reads longestForm() bytes beyond the limit for that. At most `limit` bytes.
    std::string cleanCut(std::string_view text, std::size_t limit) const;
    // The length in bytes of the longest secret in any of its case forms.
    std::size_t longestForm() const;

private:
    // Each secret as stored, lower-cased and upper-cased, in that order, copied under the lock.
    std::vector<Secret> forms() const;
};

// Cleaning through a possibly absent redactor: null returns text unchanged.
std::string clean(const Redactor* r, std::string_view text);

// A redactor holding the key as 64 lower-case hex digits and, when dir/key.pass can be read,
// the trimmed passphrase. Never fails.
Redactor secretsOf(const statedir::Dir& dir, const sign::PrivateKey& key);

}  // namespace tarn::agent
