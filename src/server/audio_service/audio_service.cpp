// The audio restart flag and the voice-call input device slot behind its own mutex.
#include "server/audio_service/audio_service.hpp"

#include <mutex>

#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::server::audio_service {

namespace {

struct DeviceSlot {
    std::mutex mutex;
    std::optional<std::string> name;
};

DeviceSlot& voice_call_device() {
    static DeviceSlot slot;
    return slot;
}

}  // namespace

std::atomic<bool>& audio_restart_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void request_audio_restart() {
    TW_INFO(qel::log::target::audio_service, "restart the audio service, freezing now...");
    std::atomic<bool>& flag = audio_restart_flag();
    if (!flag.load()) flag.exchange(true);
}

void set_voice_call_input(std::optional<std::string> value, bool replace) {
    DeviceSlot& slot = voice_call_device();
    {
        // The lock is held only for the compare and the replace, never across the log record.
        std::lock_guard lock(slot.mutex);
        if (!replace && slot.name) return;
        if (slot.name == value) return;
        slot.name = std::move(value);
    }
    request_audio_restart();
}

std::optional<std::string> voice_call_input() {
    DeviceSlot& slot = voice_call_device();
    std::lock_guard lock(slot.mutex);
    return slot.name;
}

namespace detail {
void reset_audio_state_for_testing() {
    DeviceSlot& slot = voice_call_device();
    {
        std::lock_guard lock(slot.mutex);
        slot.name.reset();
    }
    audio_restart_flag().store(false);
}
}  // namespace detail

}  // namespace tarnwick::server::audio_service
