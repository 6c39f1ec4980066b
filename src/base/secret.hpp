#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace tarn {

// Allocator that wipes every block it hands back, so a growing buffer leaves no copy behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of a secret (private key, passphrase, derived key, key-file contents).
// Wiped with OPENSSL_cleanse on destruction and on every reallocation. Move-only.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::size_t n) : bytes_(n) {}
    Secret(const void* data, std::size_t n)
        : bytes_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n) {}
    explicit Secret(std::string_view s) : Secret(s.data(), s.size()) {}
    Secret(Secret&&) noexcept = default;
    Secret& operator=(Secret&&) noexcept = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    void resize(std::size_t n) { bytes_.resize(n); }
    void append(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    void wipe() { if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    Secret copy() const { return Secret(bytes_.data(), bytes_.size()); }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// Overwrites a plain buffer with zeros in a way the compiler cannot drop.
inline void wipeBytes(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace tarn
