// The rendezvous-server latency test. The servers are reached through a scripted HTTP proxy
// on loopback, which lets each server's connect take a known time or fail, so the order of the
// results is fixed; the stored choice and the latency records show what was measured.
#include "common/rendezvous_latency_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rendezvous_latency.hpp"
#include "config/config2.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"

namespace tarnwick::common {
namespace {

using qel::test::ScriptedPeer;

// An HTTP proxy whose answer to "CONNECT <target>" waits a set time per target: a delay in
// milliseconds, or a refusal (negative). It keeps the targets it was asked for.
class TimedProxy {
public:
    explicit TimedProxy(std::map<std::string, int> delays)
        : delays_(std::move(delays)), peer_([this](int fd) { serve(fd); }) {}

    std::string url() const { return "http://" + peer_.address(); }
    int accepted() const { return peer_.accepted(); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void serve(int fd) {
        const std::string request = qel::test::read_until(fd, "\r\n\r\n");
        const auto start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        const auto it = delays_.find(target);
        const int delay = it == delays_.end() ? -1 : it->second;
        if (delay < 0) {
            qel::test::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        qel::test::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    }

    std::map<std::string, int> delays_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    ScriptedPeer peer_;
};

class LatencyTest : public qel::test::ConfigHome {
protected:
    static void use_proxy(const std::string& url) {
        qel::test::fill_layer(qel::config::override_settings(), {{"proxy-url", url}});
    }
    // The list counts only while the stored serial is above 3.
    static void list_servers(const std::string& list) {
        qel::config::set_serial(4);
        qel::config::set_option(qel::config::kRendezvousServersOption, list);
    }
    static void store_server(const std::string& server) {
        qel::config::change_config2([&](qel::config::Config2& doc) {
            doc.rendezvous_server = server;
            return true;
        });
    }
    static std::string stored_server() {
        return qel::config::read_config2([](const qel::config::Config2& doc) { return doc.rendezvous_server; });
    }

    static void run(LatencyNow now = [] { return LatencyClock::now(); }) {
        qel::test::run(test_rendezvous_latency(std::move(now)));
    }

    // The latency table as the configuration renders it when the choice changes: records a
    // probe value and returns the rendered table that follows "Update rendezvous_server".
    static std::string table_after_recording_probe() {
        qel::log::ScopedCapture capture;
        store_server("none.example:1");
        qel::config::update_server_latency("probe.example", 1);
        const auto messages = capture.sink().messages();
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            if (messages[i].starts_with("Update rendezvous_server in config to ")) return messages[i + 1];
        }
        return "no update";
    }
};

TEST_F(LatencyTest, FastestServerIsStoredAndFailuresRecordMinusOne) {
    TimedProxy proxy({{"dead.example:21116", -1}, {"fast.example:21116", 30}, {"slow.example:21117", 300}});
    use_proxy(proxy.url());
    list_servers("slow.example:21117,dead.example,fast.example");
    store_server("slow.example:21117");
    qel::log::ScopedCapture capture;
    run();

    // The default port is added for the connect only.
    auto targets = proxy.targets();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"dead.example:21116", "fast.example:21116", "slow.example:21117"}));
    EXPECT_EQ(stored_server(), "fast.example");

    // One change only, to the fast server, with the dead one already recorded as -1 under its
    // listed text; the slow one's later result does not replace it.
    std::vector<std::string> updates;
    std::string table;
    const auto messages = capture.sink().messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!messages[i].starts_with("Update rendezvous_server in config to ")) continue;
        updates.push_back(messages[i]);
        if (i + 1 < messages.size()) table = messages[i + 1];
    }
    EXPECT_EQ(updates, std::vector<std::string>{"Update rendezvous_server in config to fast.example"});
    EXPECT_NE(table.find("\"dead.example\": -1"), std::string::npos) << table;
    EXPECT_NE(table.find("\"fast.example\": "), std::string::npos) << table;

    // The table was emptied at the end.
    EXPECT_EQ(table_after_recording_probe(), "{\"probe.example\": 1}");
}

TEST_F(LatencyTest, FewerThanTwoServersMeasureNothing) {
    TimedProxy proxy({{"only.example:21116", 0}});
    use_proxy(proxy.url());
    qel::config::set_option(qel::config::kCustomRendezvousServerOption, "only.example");
    store_server("kept.example:21116");
    // A value left in the table stays: a test of one server neither fills nor empties it.
    qel::config::update_server_latency("left.example", 9);
    run();
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(stored_server(), "left.example");
    qel::log::ScopedCapture capture;
    store_server("none.example:1");
    qel::config::update_server_latency("probe.example", 20);
    EXPECT_TRUE(capture.sink().contains("\"left.example\": 9")) << capture.sink().messages().size();
}

TEST_F(LatencyTest, NoUsableMeasurementKeepsTheStoredServer) {
    const struct {
        const char* name;
        std::map<std::string, int> delays;
        LatencyNow now;
    } cases[] = {
        {"both unreachable", {}, [] { return LatencyClock::now(); }},
        // A clock that reads earlier at the end than at the start gives 0, never picked.
        {"clock going backwards",
         {{"a.example:21116", 0}, {"b.example:21116", 0}},
         [t = std::make_shared<LatencyClock::time_point>(LatencyClock::time_point() + std::chrono::hours(1))] {
             return *t -= std::chrono::seconds(1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimedProxy proxy(c.delays);
        use_proxy(proxy.url());
        list_servers("a.example,b.example");
        store_server("kept.example:21116");
        run(c.now);
        EXPECT_EQ(proxy.targets().size(), 2u);
        EXPECT_EQ(stored_server(), "kept.example:21116");
    }
}

TEST_F(LatencyTest, ThreadRunsOneTestToItsEnd) {
    // A wide gap: the first connect of a fresh process also pays its one-time set-up, which
    // takes a good part of a second under ThreadSanitizer or on a loaded machine.
    TimedProxy proxy({{"a.example:21116", 0}, {"b.example:21116", 1500}});
    use_proxy(proxy.url());
    list_servers("a.example,b.example");
    store_server("b.example");
    rendezvous_latency_thread();
    EXPECT_EQ(proxy.targets().size(), 2u);
    EXPECT_EQ(stored_server(), "a.example");
}

}  // namespace
}  // namespace tarnwick::common
