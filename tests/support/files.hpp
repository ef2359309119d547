// Whole-file reads and writes for tests and benchmarks. Header-only so benchmarks can use it without GoogleTest.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qel::test {

// The bytes of the file at `p`; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at `p` with `text`, making missing parent directories first. Failures are
// left for the test's own checks to show (a later read gives other bytes).
inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(p.parent_path(), ignored);
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace qel::test
