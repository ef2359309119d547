// The Linux forms of the executable paths and the process list answer what /proc holds.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "standin/peer_credentials.hpp"
#include "standin/process_list.hpp"

namespace {

// readlink adds no terminating null, so the string is built from the returned length; a failed
// call gives an empty string.
std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProcAnswers, ExecutablePathsAreTheExeLink) {
    char buf[4096] = {};
    const int n = standin::proc_pidpath(getpid(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), self_exe());
    std::string own;
    // A false result goes with a filled-in path.
    EXPECT_FALSE(standin::current_executable_path(own));
    EXPECT_EQ(own, self_exe());
}

TEST(ProcAnswers, ProcessListEntryIsWhatProcHolds) {
    const standin::ProcessList list = standin::ProcessList::load();
    const standin::ProcessInfo* self = list.find(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->exe, self_exe());
    // The kernel cuts comm to 15 characters, so the name is compared with that file and not with
    // the last part of the executable path. getline drops the closing newline.
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(self->name, comm);
}

}  // namespace
