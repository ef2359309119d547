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

// Gives the program at `from` a second name `to`: a hard link, or a copy with the same mode where
// `to` lies on another file system (a /tmp on tmpfs, or a private mount over it). Either way
// `to` is reported under its own path by /proc/PID/exe. Throws as create_hard_link does.
inline void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::create_hard_link(from, to, error);
    if (error == std::errc::cross_device_link) {
        std::filesystem::copy_file(from, to);
    } else if (error) {
        throw std::filesystem::filesystem_error("cannot create hard link", from, to, error);
    }
}

// Replaces the file at `p` with `text`, making missing parent directories first. Failures are
// left for the test's own checks to show (a later read gives other bytes).
inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(p.parent_path(), ignored);
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace qel::test
