// The lock orders of the second document, the option layers and the latency table hold under
// threads mixing option reads and writes, proxy reads and writes and latency updates.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "config/socks.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

// Rounds per thread; enough to interleave every pair of operations many times.
constexpr int kRounds = 150;
// A deadlock shows as this wait running out.
constexpr auto kDeadline = std::chrono::seconds(120);

class Config2Locks : public test::ConfigHome {};

TEST_F(Config2Locks, MixedReadersAndWritersFinish) {
    test::fill_layer(override_settings(), {{"fixed", "o"}});
    test::fill_layer(default_settings(), {{"proxy-url", "http://127.0.0.1:1"}, {"d", "dv"}});

    std::atomic<bool> failed{false};
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) set_option("k", std::to_string(i % 7));
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (get_option("d") != "dv" || get_option("fixed") != "o") failed = true;
                (void)get_options();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!get_socks()) failed = true;
                if (i % 10 == 0) set_socks(Socks5Server{"socks5://127.0.0.1:2", "u", std::to_string(i)});
            }
        });
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    update_server_latency("s" + std::to_string(i % 5) + ".example", 1 + (i * 7 + t) % 13);
                    if (i % 25 == 0) reset_server_latencies();
                    (void)get_rendezvous_server();
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                set_nat_type(i % 3);
                (void)get_serial();
                (void)get_config2();
            }
        });
        for (auto& thread : threads) thread.join();
    });
    if (work.wait_for(kDeadline) != std::future_status::ready) {
        std::fputs("lock order deadlock: threads did not finish\n", stderr);
        std::_Exit(1);
    }
    EXPECT_FALSE(failed);
    // The file holds the last state written under the lock: nothing lost between threads.
    const Config2 in_memory = get_config2();
    reload();
    EXPECT_EQ(get_config2(), in_memory);
}

}  // namespace
}  // namespace qel::config
