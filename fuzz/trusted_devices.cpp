// Fuzzes the trusted-device list's JSON reader. Oracles: a list that is read is written, and
// that text reads back to the same list and writes to the same text; the expiry test never
// faults for any recorded time and a present clock, and a device is never expired at its own
// time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/trusted_devices.hpp"
#include "fuzz_check.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto devices = qel::config::trusted_devices_from_json(text);
    if (!devices.ok()) {
        check(!devices.error().text.empty());
        return 0;
    }
    const std::string written = qel::config::trusted_devices_to_json(*devices);
    const auto again = qel::config::trusted_devices_from_json(written);
    check(again.ok() && *again == *devices);
    check(qel::config::trusted_devices_to_json(*again) == written);

    for (const auto& device : *devices) {
        const std::int64_t now = device.time < 0 ? 0 : device.time;
        check(!qel::config::trusted_device_expired(device.time, now) || device.time < 0);
        (void)qel::config::trusted_device_expired(device.time, qel::config::now_millis());
    }
    return 0;
}
