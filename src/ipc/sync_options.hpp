// The options whose change needs a restart: their snapshot before a configuration change, the
// follow-up checks that turn changes into restart requests, and the guard that runs them once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::ipc {

inline constexpr std::string_view kStopServiceOption = "stop-service";
inline constexpr std::string_view kAudioInputOption = "audio-input";
inline constexpr std::string_view kVoiceCallInputOption = "voice-call-input";
inline constexpr std::string_view kDisableUdpOption = "disable-udp";
inline constexpr std::string_view kAllowInsecureTlsFallbackSyncOption = "allow-insecure-tls-fallback";
inline constexpr std::string_view kApiServerOption = "api-server";

// Effective values (override, stored, default; absent = empty) before a change.
struct SyncOptionsSnapshot {
    std::string stop_service;
    std::vector<std::string> rendezvous_servers;
    std::string audio_input;
    std::string voice_call_input;
    std::string allow_websocket;
    std::string disable_udp;
    std::string allow_insecure_tls_fallback;
    std::string api_server;

    bool operator==(const SyncOptionsSnapshot&) const = default;
};

// Reads the eight values in field order.
SyncOptionsSnapshot snapshot_sync_options();

// Compares the snapshot with fresh lookups and raises the restart requests:
// a changed "allow-insecure-tls-fallback" empties the TLS caches and requests a rendezvous
// restart; else the first change among "stop-service", the server list, "allow-websocket",
// "disable-udp" and "api-server" requests it; then "audio-input" requests an audio restart and
// "voice-call-input" goes to the voice-call device slot.
void apply_option_changes(SyncOptionsSnapshot snapshot);

// Holds a snapshot for the rest of a handler arm and runs apply_option_changes on it exactly
// once: when the arm releases it, or when the arm's task is destroyed while waiting.
class SnapshotGuard {
public:
    explicit SnapshotGuard(SyncOptionsSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    SnapshotGuard(const SnapshotGuard&) = delete;
    SnapshotGuard& operator=(const SnapshotGuard&) = delete;
    ~SnapshotGuard() { release(); }

    void release() {
        if (!snapshot_) return;
        SyncOptionsSnapshot taken = std::move(*snapshot_);
        snapshot_.reset();
        apply_option_changes(std::move(taken));
    }

private:
    std::optional<SyncOptionsSnapshot> snapshot_;
};

}  // namespace tarnwick::ipc
