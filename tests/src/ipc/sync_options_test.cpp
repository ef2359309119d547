// Follow-up checks after a configuration change: which option changes raise which restart
// requests, the snapshot guard's single run, and the direct-connection check.
#include "ipc/sync_options.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "config/connection_options.hpp"
#include "lib/log.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "support/config_home.hpp"
#include "tls/tls_cache.hpp"

namespace tarnwick::ipc {
namespace {

using qel::config::Config2;
using qel::config::OptionMap;
using qel::log::Level;
namespace audio = server::audio_service;

// Both texts are compared whole by count(), so a change to the logged wording, even the trailing
// dots, makes the expected restart counts fail.
constexpr std::string_view kServerRestart = "server restart";
constexpr std::string_view kAudioRestart = "restart the audio service, freezing now...";

// Replaces the stored options the way a pushed second document does.
void store_options(const OptionMap& options) {
    // Starting from the current document keeps its other fields. The option map is replaced as a
    // whole, not merged, so a key missing from `options` is no longer stored afterwards.
    Config2 doc = qel::config::get_config2();
    doc.options = options;
    qel::config::set_config2(doc);
}

// Counts messages equal to the given text; one that merely contains it adds nothing.
std::size_t count(const qel::log::CaptureSink& sink, std::string_view message) {
    std::size_t n = 0;
    for (const auto& m : sink.messages()) n += (m == message);
    return n;
}

class SyncFollowUp : public qel::test::ConfigHome {
protected:
    // Leaves exactly one remembered TLS choice as a probe. Clearing comes first so that nothing
    // from earlier use remains, and tls_cache_cleared() then only has to look for this one entry.
    void SetUp() override {
        ConfigHome::SetUp();  // resets the process state
        qel::tls::clear_tls_caches();
        qel::tls::remember_tls_choice("wss://cached.example", qel::tls::TlsType::SystemTls, false);
    }
    static bool tls_cache_cleared() {
        return qel::tls::cached_tls_type("wss://cached.example") == std::nullopt;
    }
};

TEST_F(SyncFollowUp, OptionChangesRaiseExactlyTheirRestartRequests) {
    const OptionMap base = {{"stop-service", "N"},       {"audio-input", "mic"},  {"voice-call-input", "headset"},
                            {"allow-websocket", "N"},    {"disable-udp", "N"},    {"api-server", "https://api"},
                            {"rendezvous-servers", "a.example,b.example"},        {"allow-insecure-tls-fallback", "N"}};
    // Overwrites or adds keys on a copy of `base` but cannot remove one, which is why the
    // "disable-udp removed" case builds its map itself.
    auto with = [&](OptionMap changes) {
        OptionMap m = base;
        for (auto& [k, v] : changes) m[k] = v;
        return m;
    };
    // `audio_records` counts log messages, not the flag, so two requests in one pass stay
    // distinguishable. In `voice_device`, nullopt means the slot was never written, while "" means
    // it was written with an empty name.
    struct Case {
        const char* name;
        OptionMap after;
        OptionMap override_layer;
        bool tls_cleared;
        std::size_t server_restarts;
        std::size_t audio_records;
        std::optional<std::string> voice_device;
    };
    // Server-side changes collapse into one request: stop-service, disable-udp and api-server
    // together still give 1. Audio changes do not: audio-input plus voice-call-input gives 2. In
    // the masked case the stored stop-service goes from N to Y, but the override layer holds N
    // before and after, so the effective value never moves and nothing is raised.
    const Case cases[] = {
        {"nothing changes", base, {}, false, 0, 0, std::nullopt},
        {"an unrelated option", with({{"theme", "dark"}}), {}, false, 0, 0, std::nullopt},
        {"TLS fallback alone", with({{"allow-insecure-tls-fallback", "Y"}}), {}, true, 1, 0, std::nullopt},
        {"TLS fallback and stop-service", with({{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}}), {},
         true, 1, 0, std::nullopt},
        {"stop-service, disable-udp and api-server",
         with({{"stop-service", "Y"}, {"disable-udp", "Y"}, {"api-server", "https://other"}}), {}, false, 1, 0,
         std::nullopt},
        {"server list reordered", with({{"rendezvous-servers", "b.example,a.example"}}), {}, false, 1, 0,
         std::nullopt},
        {"allow-websocket", with({{"allow-websocket", "Y"}}), {}, false, 1, 0, std::nullopt},
        {"disable-udp removed", [&] { OptionMap m = base; m.erase("disable-udp"); return m; }(), {}, false, 1, 0,
         std::nullopt},
        {"api-server", with({{"api-server", "https://api2"}}), {}, false, 1, 0, std::nullopt},
        {"change masked by the override layer", with({{"stop-service", "Y"}, {"audio-input", "other"}}),
         {{"stop-service", "N"}, {"audio-input", "fixed"}}, false, 0, 0, std::nullopt},
        {"audio-input", with({{"audio-input", "line-in"}}), {}, false, 0, 1, std::nullopt},
        {"audio-input and voice-call-input", with({{"audio-input", "line-in"}, {"voice-call-input", "usb"}}), {},
         false, 0, 2, "usb"},
        {"voice-call-input cleared", with({{"voice-call-input", ""}}), {}, false, 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has run this once already; repeating it per case drops the restart flags,
        // the voice-call device and the layers left by the previous case, and puts the TLS probe
        // back.
        SetUp();
        qel::config::set_serial(4);  // the server list option counts from serial 4 on
        store_options(base);
        // The layer must be in place before the snapshot. Filled later, the override itself would
        // look like a change.
        qel::test::fill_layer(qel::config::override_settings(), c.override_layer);
        const SyncOptionsSnapshot before = snapshot_sync_options();

        // Capturing starts after the base options are stored, so only messages from the change
        // under test are counted.
        qel::log::ScopedCapture capture(Level::Info);
        store_options(c.after);
        apply_option_changes(before);

        EXPECT_EQ(tls_cache_cleared(), c.tls_cleared);
        EXPECT_EQ(count(capture.sink(), kServerRestart), c.server_restarts);
        // Both flags of the pair are expected to rise together, whichever option caused the
        // restart.
        const auto& flags = rendezvous_mediator::rendezvous_restart_flags();
        EXPECT_EQ(flags.first.load(), c.server_restarts > 0);
        EXPECT_EQ(flags.second.load(), c.server_restarts > 0);
        EXPECT_EQ(count(capture.sink(), kAudioRestart), c.audio_records);
        EXPECT_EQ(audio::audio_restart_flag().load(), c.audio_records > 0);
        EXPECT_EQ(audio::voice_call_input(), c.voice_device);
    }
}

TEST_F(SyncFollowUp, SnapshotTakesEffectiveValuesInFieldOrder) {
    qel::config::set_serial(4);
    // Each layer supplies one visible result: "nodot" is dropped from the server list, the
    // override "o" wins over the stored "s", and the default "d" shows through because disable-udp
    // is not stored. Unset options read as "". The expected value is positional, so reordering the
    // snapshot's fields breaks this check.
    store_options({{"stop-service", "Y"}, {"rendezvous-servers", "x.example,nodot,y.example"}, {"api-server", "s"}});
    qel::test::fill_layer(qel::config::override_settings(), {{"api-server", "o"}});
    qel::test::fill_layer(qel::config::default_settings(), {{"disable-udp", "d"}});
    const SyncOptionsSnapshot s = snapshot_sync_options();
    EXPECT_EQ(s, (SyncOptionsSnapshot{"Y", {"x.example", "y.example"}, "", "", "", "d", "", "o"}));
}

TEST_F(SyncFollowUp, VoiceCallValueAlreadyHeldWritesNothing) {
    audio::set_voice_call_input("usb", true);
    // Lowers the flag after the setup call, so that a raised flag at the end can only come from
    // apply_option_changes().
    audio::audio_restart_flag().store(false);
    store_options({{"voice-call-input", "headset"}});
    const SyncOptionsSnapshot before = snapshot_sync_options();
    qel::log::ScopedCapture capture(Level::Info);
    // The option really changes, from "headset" to "usb", but the slot already holds "usb", so no
    // restart is requested.
    store_options({{"voice-call-input", "usb"}});
    apply_option_changes(before);
    EXPECT_EQ(count(capture.sink(), kAudioRestart), 0u);
    EXPECT_FALSE(audio::audio_restart_flag().load());
}

TEST_F(SyncFollowUp, VoiceCallSetterKeepsAStoredNameWithoutReplace) {
    EXPECT_EQ(audio::voice_call_input(), std::nullopt);
    audio::set_voice_call_input("first", false);  // empty slot: filled
    audio::set_voice_call_input("second", false);
    EXPECT_EQ(audio::voice_call_input(), "first");
    audio::set_voice_call_input("second", true);
    EXPECT_EQ(audio::voice_call_input(), "second");
}

TEST_F(SyncFollowUp, GuardRunsTheChecksOnceOnReleaseOrDestruction) {
    qel::log::ScopedCapture capture(Level::Info);
    {
        // The second release() and the destructor must both find the work done, which keeps the
        // count at 1.
        SnapshotGuard guard(snapshot_sync_options());
        store_options({{"stop-service", "Y"}});
        guard.release();
        guard.release();
    }
    EXPECT_EQ(count(capture.sink(), kServerRestart), 1u);
    {
        // Going back from Y to N is a change again. With no release() call the destructor runs the
        // checks, and the capture spans both blocks, so the total becomes 2.
        SnapshotGuard guard(snapshot_sync_options());
        store_options({{"stop-service", "N"}});
    }
    EXPECT_EQ(count(capture.sink(), kServerRestart), 2u);
}

TEST_F(SyncFollowUp, DirectConnectionNeedsNoProxyAndWebsocketNotExactlyY) {
    struct Case {
        bool proxy;
        std::string allow_websocket;
        bool direct;
    };
    // With a proxy the answer is false whatever the option says. Without one, only the exact value
    // "Y" blocks a direct connection: "y" and "YY" still allow it.
    const Case cases[] = {
        {true, "", false}, {true, "N", false}, {true, "Y", false},  {false, "Y", false},
        {false, "y", true}, {false, "YY", true}, {false, "", true}, {false, "N", true},
    };
    for (const Case& c : cases) {
        // Passing nullopt matters too, since it removes the proxy set by an earlier iteration.
        qel::config::set_socks(c.proxy ? std::optional<qel::config::Socks5Server>({"socks5://127.0.0.1:1080", "", ""})
                                       : std::nullopt);
        store_options({{"allow-websocket", c.allow_websocket}});
        EXPECT_EQ(qel::config::direct_connection_allowed(), c.direct) << c.proxy << " '" << c.allow_websocket << "'";
    }
}

}  // namespace
}  // namespace tarnwick::ipc
