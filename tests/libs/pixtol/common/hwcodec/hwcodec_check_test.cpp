// The hardware-codec check with real child processes: small scripts stand in for the
// service's executable and end, fail to start or never end.
#include "common/hwcodec/hwcodec_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/hwcodec/hwcodec_config.hpp"
#include "lib/log.hpp"
#include "standin/fake/peer_credentials.hpp"
#include "support/config_home.hpp"
#include "support/files.hpp"
#include "support/scoped_seam.hpp"

namespace {

using namespace std::chrono_literals;
using pixtol::hwcodec::detail::CheckTiming;

class HwCodecCheck : public qel::test::ConfigHome {
protected:
    // A script that stands for the executable; it notes each start with its arguments.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = (dir_.path() / name).string();
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> \"$0.starts\"\n" << body << "\n";
        chmod(path.c_str(), 0755);
        exe_->set_path(path);
        return path;
    }
    static std::string starts(const std::string& path) { return qel::test::read_file(path + ".starts"); }
    static std::vector<std::string> messages(qel::log::ScopedCapture& capture) {
        std::vector<std::string> out;
        for (const auto& r : capture.sink().records())
            if (r.target == "pixtol::common::hwcodec") out.push_back(r.message);
        return out;
    }

    qel::test::TempDir dir_;
    // The executable the check starts: the script of the test.
    standin::fake::ScopedExecutablePath exe_;
};

TEST_F(HwCodecCheck, ChildThatEndsIsReapedAtAPollAndNotKilled) {
    const std::string path = script("service", "exit 3");
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{200, 20ms, 30ms, {}});
    EXPECT_EQ(starts(path), "--check-hwcodec-config\n");
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
}

TEST_F(HwCodecCheck, ChildEndingAfterKPausesIsReapedAtPollKOrTheNext) {
    // The child ends half-way through the third pause: the third poll finds it, or the fourth
    // when the machine is slow to start it.
    script("service", "sleep 0.5");
    int reaped_at = 0;
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::detail::check_hwcodec_config_process(
        CheckTiming{30, 200ms, 30ms, [&](int poll) { reaped_at = poll; }});
    EXPECT_TRUE(reaped_at == 3 || reaped_at == 4) << reaped_at;
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
}

TEST_F(HwCodecCheck, ChildThatNeverEndsIsKilledOnlyAfterTheLastPoll) {
    script("service", "exec sleep 100");
    qel::log::ScopedCapture capture;
    bool reaped = false;
    const auto begin = std::chrono::steady_clock::now();
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{3, 100ms, 30ms, [&](int) { reaped = true; }});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 3 * 100ms + 30ms);  // three full pauses before the kill, then the final pause
    EXPECT_LT(took, 50s);               // the sleep did not run out
    EXPECT_FALSE(reaped);
    const auto got = messages(capture);
    const std::vector<std::string> reaped_in_time{"Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
    const std::vector<std::string> waited{"Check hwcodec config, status not ready yet, let's really wait",
                                          "Check hwcodec config, wait result: signal: 9 (SIGKILL)"};
    EXPECT_TRUE(got == reaped_in_time || got == waited) << ::testing::PrintToString(got);
}

TEST_F(HwCodecCheck, FailedKillIsReportedAtItsFixedPosition) {
    // With SIGCHLD ignored the system reaps the child itself: every look at it fails (and
    // counts as still running), and the kill finds no such process.
    struct IgnoredChildSignal {
        struct sigaction previous {};
        IgnoredChildSignal() {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGCHLD, &ignore, &previous);
        }
        ~IgnoredChildSignal() { sigaction(SIGCHLD, &previous, nullptr); }
    } ignored;
    script("service", "exit 0");
    qel::log::ScopedCapture capture;
    // Two seconds of polls: long enough for the child to have ended before the kill.
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{20, 100ms, 30ms, {}});
    const auto error_of = [](int e) { return std::error_code(e, std::system_category()).message(); };
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{
                  error_of(ESRCH) + ", pixtol::common::hwcodec:libs/pixtol/src/common/hwcodec:738:21",
                  "Check hwcodec config, error attempting to wait: " + error_of(ECHILD)}));
    for (const auto& r : capture.sink().records()) {
        if (r.message.find(":738:21") != std::string::npos) {
            EXPECT_EQ(r.level, qel::log::Level::Debug);
        }
    }
}

TEST_F(HwCodecCheck, ChildInheritsOnlyStandardDescriptors) {
    // A descriptor of the service left open across exec must not reach the child.
    const std::string marker = (dir_.path() / "leaked").string();
    const int leaked = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    const std::string path = script("service", "exec ls -l /proc/self/fd > \"$0.fds\"");
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{200, 20ms, 30ms, {}});
    ::close(leaked);

    std::ifstream in(path + ".fds");
    std::vector<std::string> open_beyond_standard;
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;  // the "total" line
        const auto name_start = line.rfind(' ', arrow - 1) + 1;
        const int fd = std::stoi(line.substr(name_start, arrow - name_start));
        const std::string target = line.substr(arrow + 4);
        // ls's own directory descriptor is the one listed besides 0, 1 and 2.
        if (fd >= 3 && target.find("/fd") == std::string::npos) open_beyond_standard.push_back(line);
    }
    EXPECT_TRUE(open_beyond_standard.empty()) << ::testing::PrintToString(open_beyond_standard);
    EXPECT_FALSE(starts(path).empty());
}

TEST_F(HwCodecCheck, ThreadThatCannotBeMadeLeavesTheGuardFiredAndARecord) {
    const std::string path = script("service", "exit 0");
    const qel::test::ScopedSeam starter(pixtol::hwcodec::detail::set_thread_starter_for_testing,
                                        [](void (*)()) { throw std::system_error(EAGAIN, std::system_category()); });
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::start_check_hwcodec();
    EXPECT_TRUE(pixtol::hwcodec::detail::check_started_for_testing());
    const auto got = messages(capture);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(std::error_code(EAGAIN, std::system_category()).message()), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(", pixtol::common::hwcodec:"), std::string::npos) << got[0];
    pixtol::hwcodec::start_check_hwcodec();  // no second attempt in this process
    EXPECT_EQ(messages(capture).size(), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(starts(path).empty());
}

TEST_F(HwCodecCheck, NoExecutableOrNoFileNameEndsSilently) {
    qel::log::ScopedCapture capture;
    for (const std::string& path : {(dir_.path() / "missing").string(), dir_.path().string() + "/..",
                                   dir_.path().string()}) {
        exe_->set_path(path);
        pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{2, 10ms, 10ms, {}});
    }
    EXPECT_TRUE(messages(capture).empty()) << ::testing::PrintToString(messages(capture));
}

TEST_F(HwCodecCheck, StartIsRefusedByTheOptionOrAConfigurationAndRunsAtMostOnce) {
    const std::string path = script("service", "exit 0");

    // "N" exactly refuses and leaves the guard unfired.
    qel::test::fill_layer(qel::config::override_settings(), {{"enable-hwcodec", "N"}});
    pixtol::hwcodec::start_check_hwcodec();
    EXPECT_FALSE(pixtol::hwcodec::detail::check_started_for_testing());

    // A configuration that has arrived refuses every start, although no check ran.
    qel::test::fill_layer(qel::config::override_settings(), {{"enable-hwcodec", "n"}});
    pixtol::hwcodec::set_hwcodec_config("{}");
    pixtol::hwcodec::start_check_hwcodec();
    EXPECT_FALSE(pixtol::hwcodec::detail::check_started_for_testing());

    // Otherwise the first call starts one child; later calls start none.
    pixtol::hwcodec::detail::reset_hwcodec_state_for_testing();
    pixtol::hwcodec::detail::reset_check_guard_for_testing();
    pixtol::hwcodec::start_check_hwcodec();
    EXPECT_TRUE(pixtol::hwcodec::detail::check_started_for_testing());
    for (int i = 0; i < 500 && starts(path).empty(); ++i) std::this_thread::sleep_for(10ms);
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::start_check_hwcodec();
    pixtol::hwcodec::start_check_hwcodec();
    // The check thread reaps its child at its first poll, a second on; waiting for its record
    // keeps it from writing into a later test's capture.
    for (int i = 0; i < 1000 && messages(capture).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
    EXPECT_EQ(starts(path), "--check-hwcodec-config\n");
}

TEST_F(HwCodecCheck, ConfigurationIsHandedOutOnlyOnceOneHasArrived) {
    EXPECT_FALSE(pixtol::hwcodec::get_hwcodec_config().has_value());
    pixtol::hwcodec::set_hwcodec_config("unreadable");
    ASSERT_TRUE(pixtol::hwcodec::get_hwcodec_config().has_value());
    EXPECT_EQ(pixtol::hwcodec::write_hwcodec_config_json(*pixtol::hwcodec::get_hwcodec_config()),
              R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
}

}  // namespace
