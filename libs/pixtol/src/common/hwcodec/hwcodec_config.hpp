// The hardware-codec configuration: its records, JSON forms and debug text, the process-wide
// current configuration with its flag, and the "_hwcodec" configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace pixtol::hwcodec {

enum class CodecFormat : std::int32_t { H264, H265, VP8, VP9, AV1 };

enum class HwDeviceType : std::uint8_t {
    AV_HWDEVICE_TYPE_NONE,
    AV_HWDEVICE_TYPE_VDPAU,
    AV_HWDEVICE_TYPE_CUDA,
    AV_HWDEVICE_TYPE_VAAPI,
    AV_HWDEVICE_TYPE_DXVA2,
    AV_HWDEVICE_TYPE_QSV,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
    AV_HWDEVICE_TYPE_D3D11VA,
    AV_HWDEVICE_TYPE_DRM,
    AV_HWDEVICE_TYPE_OPENCL,
    AV_HWDEVICE_TYPE_MEDIACODEC,
    AV_HWDEVICE_TYPE_VULKAN,
};

std::string_view codec_format_name(CodecFormat format);
std::string_view hw_device_type_name(HwDeviceType type);

// One codec. `mc_name` lives in memory only: JSON never carries it.
struct CodecInfo {
    std::string name;
    std::optional<std::string> mc_name;
    CodecFormat format = CodecFormat::H264;
    std::int32_t priority = 0;
    HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;

    bool operator==(const CodecInfo&) const = default;
};

// The whole configuration; a default-constructed one is the empty configuration.
struct HwCodecConfig {
    std::uint64_t signature = 0;
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;

    bool operator==(const HwCodecConfig&) const = default;
};

// Reads one JSON text; any broken rule makes the whole text unreadable.
qel::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text);

// Compact JSON: no whitespace, members in declaration order, `mc_name` left out.
std::string write_hwcodec_config_json(const HwCodecConfig& config);

// The same members laid out over lines, two blanks per nesting level, no final line end.
std::string write_hwcodec_config_pretty_json(const HwCodecConfig& config);

// "HwCodecConfig { signature: 0, ram_encode: [...], ram_decode: [...] }".
std::string hwcodec_config_debug_text(const HwCodecConfig& config);

// Takes a configuration received from a peer: reads it (an unreadable text gives the empty
// configuration), logs it, rewrites the "_hwcodec" file, replaces the current configuration
// and marks a configuration as received. Never fails.
void set_hwcodec_config(std::string text);

// None until a configuration has been received; then a copy of the current one.
std::optional<HwCodecConfig> get_hwcodec_config();

// Whether a configuration has been received in this process.
bool hwcodec_config_checked();

// The suffix of the hardware-codec configuration file.
inline constexpr std::string_view kHwCodecFileSuffix = "_hwcodec";

namespace detail {
// Back to the state of a fresh process (no configuration, flag false); tests only.
void reset_hwcodec_state_for_testing();
}  // namespace detail

}  // namespace pixtol::hwcodec
