#pragma once
// For tests: a fresh directory under $TARN_TEST_TMP (or /tmp), removed with its contents when
// the object goes away, and the small file helpers tests use on it. Header-only, so the
// module tests beside the code use it without linking the process-test support.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn::test {

// The root for test files: $TARN_TEST_TMP, else /tmp; created when missing.
inline std::string scratchRoot() {
    const char* t = std::getenv("TARN_TEST_TMP");
    std::string root = t && *t ? t : "/tmp";
    std::filesystem::create_directories(root);
    return root;
}

// A path under the root that no other test of any process uses.
inline std::string uniquePath(std::string_view stem) {
    static std::atomic<int> counter{0};
    return scratchRoot() + "/" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

class ScratchDir {
public:
    explicit ScratchDir(std::string_view stem = "tarn") : path_(uniquePath(stem)) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // Give back write permission a test may have taken away, so the removal succeeds.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // A name inside the directory.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates path with exactly `mode`; throws when it cannot.
inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!wrote) throw std::runtime_error("write " + path);
    ::chmod(path.c_str(), mode);
}

// Permission bits only; 0 when path cannot be examined.
inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tarn::test
