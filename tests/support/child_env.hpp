// The environment of a child process a test starts: this process's own, with HOME replaced and
// entries added. Header-only so benchmarks can use it without GoogleTest.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qel::test {

class ChildEnvironment {
public:
    ChildEnvironment(const std::filesystem::path& home, const std::vector<std::string>& extra) {
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HOME=", 5) != 0) entries_.emplace_back(*e);
        }
        entries_.push_back("HOME=" + home.string());
        for (const auto& e : extra) entries_.push_back(e);
        for (auto& e : entries_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // For execve: valid while this object lives.
    char** envp() { return envp_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> envp_;
};

}  // namespace qel::test
