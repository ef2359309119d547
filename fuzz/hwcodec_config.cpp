// Fuzzes the hardware-codec configuration reader: whatever is read is written in the compact
// and the pretty form, and both read back to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/hwcodec/hwcodec_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = pixtol::hwcodec::parse_hwcodec_config(text);
    if (!config.ok()) return 0;
    auto compact = pixtol::hwcodec::parse_hwcodec_config(pixtol::hwcodec::write_hwcodec_config_json(*config));
    auto pretty = pixtol::hwcodec::parse_hwcodec_config(pixtol::hwcodec::write_hwcodec_config_pretty_json(*config));
    if (!compact.ok() || !pretty.ok() || !(*compact == *config) || !(*pretty == *config)) std::abort();
    (void)pixtol::hwcodec::hwcodec_config_debug_text(*config);
    return 0;
}
