// Whole-file reads for tests and benchmarks. Header-only so benchmarks can use it without GoogleTest.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qel::test {

// The bytes of the file at `p`; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qel::test
