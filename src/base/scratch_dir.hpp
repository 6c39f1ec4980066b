/*
 * Names each directory by stem, process id and a counter, so that parallel test processes and
 * several objects in one test stay apart. Helpers that take a name work inside the directory; the
 * static ones take a full path.
 */
#pragma once
// For tests: a fresh directory under $TARN_TEST_TMP (or /tmp), removed with its contents when
// the object goes away.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tarn::testing {

class ScratchDir {
public:
    explicit ScratchDir(std::string_view stem) {
        static std::atomic<int> counter{0};
        const char* root = std::getenv("TARN_TEST_TMP");
        // An empty variable counts as unset. With stem "log" in process 812, the first object gets
        // log-812-0 and the next log-812-1.
        dir_ = std::filesystem::path(root && *root ? root : "/tmp") /
               (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids come round again, so a directory left by a killed run may bear this name;
        // the test has to start with an empty one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, which would end the process from
        // a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy's destructor would remove the directory while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string str() const { return dir_.string(); }
    // name has to be relative: an absolute one replaces dir_ in the join.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string read(const std::string& name) const { return readPath(path(name)); }
    void write(const std::string& name, const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes can be read back
        // at once.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    static std::string readPath(const std::string& p) {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace tarn::testing
