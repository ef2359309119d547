// The audio restart request and the voice-call input device slot. Nothing in this service reads
// or clears the restart flag; it is for an audio service that would restart on it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace tarnwick::server::audio_service {

std::atomic<bool>& audio_restart_flag();

// Logs "restart the audio service, freezing now..." and sets the flag when it is still false.
void request_audio_restart();

// Stores a new device name and requests an audio restart when the stored name changes. With
// `replace` false a name already stored is kept.
void set_voice_call_input(std::optional<std::string> value, bool replace);

// A copy of the stored device name; none until one was set.
std::optional<std::string> voice_call_input();

namespace detail {
// Tests only: back to the state at process start (no device, flag false).
void reset_audio_state_for_testing();
}  // namespace detail

}  // namespace tarnwick::server::audio_service
