// The hardware-codec check with real child processes: small scripts stand in for the
// service's executable and end, fail to start or never end.
#include "common/hwcodec/hwcodec_check.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/hwcodec/hwcodec_config.hpp"
#include "lib/log.hpp"
#include "libs/qel_common/config/config_home.hpp"
#include "standin/peer_credentials.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using pixtol::hwcodec::detail::CheckTiming;

class HwCodecCheck : public qel::test::ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        pixtol::hwcodec::detail::reset_hwcodec_state_for_testing();
    }
    void TearDown() override { standin::testing::set_current_executable_path(""); }

    // A script that stands for the executable; it notes each start with its arguments.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = (dir_.path() / name).string();
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> \"$0.starts\"\n" << body << "\n";
        chmod(path.c_str(), 0755);
        standin::testing::set_current_executable_path(path);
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
};

TEST_F(HwCodecCheck, ChildThatEndsIsReapedAtAPollAndNotKilled) {
    const std::string path = script("service", "exit 3");
    qel::log::ScopedCapture capture;
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{200, 20ms, 30ms});
    EXPECT_EQ(starts(path), "--check-hwcodec-config\n");
    EXPECT_EQ(messages(capture), std::vector<std::string>{"Check hwcodec config, exit with: exit status: 3"});
}

TEST_F(HwCodecCheck, ChildThatNeverEndsIsKilledAfterTheLastPoll) {
    script("service", "exec sleep 100");
    qel::log::ScopedCapture capture;
    const auto begin = std::chrono::steady_clock::now();
    pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{3, 20ms, 30ms});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 50s);  // the sleep did not run out
    const auto got = messages(capture);
    const std::vector<std::string> reaped{"Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
    const std::vector<std::string> waited{"Check hwcodec config, status not ready yet, let's really wait",
                                          "Check hwcodec config, wait result: signal: 9 (SIGKILL)"};
    EXPECT_TRUE(got == reaped || got == waited) << ::testing::PrintToString(got);
}

TEST_F(HwCodecCheck, NoExecutableOrNoFileNameEndsSilently) {
    qel::log::ScopedCapture capture;
    for (const std::string& path : {(dir_.path() / "missing").string(), dir_.path().string() + "/..",
                                   dir_.path().string()}) {
        standin::testing::set_current_executable_path(path);
        pixtol::hwcodec::detail::check_hwcodec_config_process(CheckTiming{2, 10ms, 10ms});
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
    pixtol::hwcodec::start_check_hwcodec();
    EXPECT_TRUE(pixtol::hwcodec::detail::check_started_for_testing());
    for (int i = 0; i < 500 && starts(path).empty(); ++i) std::this_thread::sleep_for(10ms);
    pixtol::hwcodec::start_check_hwcodec();
    pixtol::hwcodec::start_check_hwcodec();
    std::this_thread::sleep_for(200ms);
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
