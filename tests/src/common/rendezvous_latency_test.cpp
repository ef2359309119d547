// The rendezvous-server latency test. The servers are reached through a scripted HTTP proxy
// on loopback, which answers each server's connect only once the results it must follow are
// recorded, or refuses it, so the order of the results is fixed however busy the machine is;
// the stored choice and the latency records show what was measured.
#include "common/rendezvous_latency_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// When the proxy may answer a target's CONNECT: once the condition holds. The tests decide the
// order of the results this way, never by delays that a busy machine can reorder.
using Gate = std::function<bool()>;
const Gate kAtOnce = [] { return true; };

// How long a gate may stay shut before the proxy answers anyway: only a guard against a hang,
// after which the test's checks fail.
constexpr auto kGateHangGuard = std::chrono::seconds(20);
// The least time between one result being recorded and the next connect being answered, so
// that the later server's whole-microsecond latency is strictly larger.
constexpr auto kAnswerSpacing = std::chrono::milliseconds(2);

// An HTTP proxy that answers "CONNECT <target>" when the target's gate opens and refuses the
// targets it has no gate for. It keeps the targets it was asked for.
class GatedProxy {
public:
    explicit GatedProxy(std::map<std::string, Gate> gates)
        : gates_(std::move(gates)), peer_([this](int fd) { serve(fd); }) {}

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
        const auto it = gates_.find(target);
        if (it == gates_.end()) {
            qel::test::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        }
        if (!it->second()) {
            const auto guard = std::chrono::steady_clock::now() + kGateHangGuard;
            while (!it->second() && std::chrono::steady_clock::now() < guard) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(kAnswerSpacing);
        }
        qel::test::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    }

    std::map<std::string, Gate> gates_;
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
    // The results come in the order dead, fast, slow: the fast server is answered once the dead
    // one's -1 is the table's only entry, the slow one once the fast one is stored. The slow one
    // is listed first, so its connect starts before the fast one's and ends after it.
    GatedProxy proxy({{"fast.example:21116", [] { return qel::config::max_server_latency() == -1; }},
                      {"slow.example:21117", [] { return stored_server() == "fast.example"; }}});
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
    GatedProxy proxy({{"only.example:21116", kAtOnce}});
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
        std::map<std::string, Gate> gates;
        LatencyNow now;
    } cases[] = {
        {"both unreachable", {}, [] { return LatencyClock::now(); }},
        // A clock that reads earlier at the end than at the start gives 0, never picked.
        {"clock going backwards",
         {{"a.example:21116", kAtOnce}, {"b.example:21116", kAtOnce}},
         [t = std::make_shared<LatencyClock::time_point>(LatencyClock::time_point() + std::chrono::hours(1))] {
             return *t -= std::chrono::seconds(1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedProxy proxy(c.gates);
        use_proxy(proxy.url());
        list_servers("a.example,b.example");
        store_server("kept.example:21116");
        run(c.now);
        EXPECT_EQ(proxy.targets().size(), 2u);
        EXPECT_EQ(stored_server(), "kept.example:21116");
    }
}

TEST_F(LatencyTest, ThreadRunsOneTestToItsEnd) {
    // b is listed first and answered only once a is stored, so its connect both starts before
    // and ends after a's, however slowly the machine runs.
    GatedProxy proxy({{"a.example:21116", kAtOnce}, {"b.example:21116", [] { return stored_server() == "a.example"; }}});
    use_proxy(proxy.url());
    list_servers("b.example,a.example");
    store_server("b.example");
    rendezvous_latency_thread();
    EXPECT_EQ(proxy.targets().size(), 2u);
    EXPECT_EQ(stored_server(), "a.example");
}

}  // namespace
}  // namespace tarnwick::common
