// Snapshot of the restart-relevant options and the follow-up checks after a change.
#include "ipc/sync_options.hpp"

#include "config/connection_options.hpp"
#include "config/options.hpp"
#include "config/rendezvous.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "tls/tls_cache.hpp"

namespace tarnwick::ipc {

using qel::config::get_option;

// Compares option values taken before a change with the stored ones after it, and requests the
// restarts that the differences call for. The caller takes the snapshot first, changes the
// options, then hands the snapshot to apply_option_changes. Taken after the change, it would match
// the stored values and nothing would be requested.
SyncOptionsSnapshot snapshot_sync_options() {
    SyncOptionsSnapshot s;
    s.stop_service = get_option(kStopServiceOption);
    s.rendezvous_servers = qel::config::get_rendezvous_servers();
    s.audio_input = get_option(kAudioInputOption);
    s.voice_call_input = get_option(kVoiceCallInputOption);
    s.allow_websocket = get_option(qel::config::kAllowWebsocketOption);
    s.disable_udp = get_option(kDisableUdpOption);
    s.allow_insecure_tls_fallback = get_option(kAllowInsecureTlsFallbackSyncOption);
    s.api_server = get_option(kApiServerOption);
    return s;
}

namespace {

// The first of the rendezvous-relevant values that changed, in their fixed order.
bool rendezvous_settings_changed(const SyncOptionsSnapshot& before) {
    // The current side is read from the configuration at each comparison, and the first difference
    // ends the search.
    if (get_option(kStopServiceOption) != before.stop_service) return true;
    if (qel::config::get_rendezvous_servers() != before.rendezvous_servers) return true;
    if (get_option(qel::config::kAllowWebsocketOption) != before.allow_websocket) return true;
    if (get_option(kDisableUdpOption) != before.disable_udp) return true;
    return get_option(kApiServerOption) != before.api_server;
}

}  // namespace

void apply_option_changes(SyncOptionsSnapshot snapshot) {
    bool restart = false;
    if (get_option(kAllowInsecureTlsFallbackSyncOption) != snapshot.allow_insecure_tls_fallback) {
        // The caches are cleared before the restart is requested, so the restart does not begin
        // with entries kept under the old setting.
        qel::tls::clear_tls_caches();
        restart = true;
    } else {
        // Reached only when the TLS option is unchanged; otherwise the restart is already decided.
        restart = rendezvous_settings_changed(snapshot);
    }
    // One request per call, however many of the values changed.
    if (restart) rendezvous_mediator::restart_rendezvous();

    // The audio checks do not depend on the restart: a change of the audio input alone leaves
    // `restart` false and still requests an audio restart.
    if (get_option(kAudioInputOption) != snapshot.audio_input) {
        server::audio_service::request_audio_restart();
    }
    if (get_option(kVoiceCallInputOption) != snapshot.voice_call_input) {
        server::audio_service::set_voice_call_input(get_option(kVoiceCallInputOption), true);
    }
}

}  // namespace tarnwick::ipc
