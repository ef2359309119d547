// Temporary directories and unique names for tests.
#include "support/temp_home.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace qel::test {

// Creates a fresh directory per object, its name completed in place by mkdtemp, and removes the
// tree on destruction, ignoring errors.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// With process id 1234, "a" gives "a1234x0", then "a1234x1"; the counter is shared by all
// prefixes.
std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

}  // namespace qel::test
