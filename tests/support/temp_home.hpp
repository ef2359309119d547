// A temporary directory that tests use as the home directory, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace qel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A name unique to this test process, for application names and socket directories.
std::string unique_name(const std::string& prefix);

}  // namespace qel::test
