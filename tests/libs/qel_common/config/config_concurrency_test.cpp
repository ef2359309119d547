// Lock order of the main document and the key-pair cache: loads, sets, stores, key-pair reads
// and fallback openings from several threads at once finish without deadlock.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "password_security/password_security.hpp"
#include "support/machine_fixture.hpp"

namespace {

namespace ps = qel::password_security;

TEST(ConfigConcurrency, LoadsSetsAndStoresFromManyThreadsDoNotDeadlock) {
    qel::test::MachineFixture machine;
    // Without identifier every seal takes the key-pair cache under the document's write lock,
    // and every opening of a foreign text takes the fallback through the cache.
    machine.set_available(false);
    const std::string foreign = "00" + ps::base64_encode(ps::Bytes(48, 9));

    constexpr int kThreads = 8;
    constexpr int kIterations = 60;
    auto work = [&](int t) {
        for (int i = 0; i < kIterations; ++i) {
            switch ((t + i) % 7) {
                case 0: {
                    qel::config::Config doc = qel::config::get_config();
                    doc.salt = "salt-" + std::to_string(t) + "-" + std::to_string(i);
                    doc.password = "pw" + std::to_string(i);
                    (void)qel::config::set_config(doc);
                    break;
                }
                case 1: qel::config::set_key_confirmed(i % 2 == 0); break;
                case 2: (void)qel::config::get_key_pair(); break;
                case 3: (void)ps::decrypt_secret_string(foreign); break;
                case 4: (void)qel::config::load_config(); break;
                case 5:
                    qel::config::modify_config([&](qel::config::Config& c) {
                        std::string key = std::to_string(t);
                        key.insert(0, 1, 'k');
                        c.keys_confirmed[key] = i % 2 == 0;
                        return true;
                    });
                    break;
                default: machine.set_available(i % 3 == 0); (void)qel::config::get_id(); break;
            }
        }
    };
    auto all = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
        for (auto& th : threads) th.join();
        qel::config::detail::wait_for_key_pair_stores();
    });
    // A deadlock shows as the work never finishing; give up loudly instead of hanging.
    if (all.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: the threads did not finish";
        std::_Exit(1);
    }
    all.get();
    machine.set_available(true);
    const qel::config::Config final_doc = qel::config::get_config();
    EXPECT_EQ(qel::config::load_config().salt, final_doc.salt);
}

}  // namespace
