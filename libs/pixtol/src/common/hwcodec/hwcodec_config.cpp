// The hardware-codec configuration: JSON declarations, writers, debug text, the current
// configuration and the "_hwcodec" file.
#include "common/hwcodec/hwcodec_config.hpp"

#include <array>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "config/store.hpp"
#include "config/toml_fields.hpp"
#include "json/json.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

using pixtol::hwcodec::CodecFormat;
using pixtol::hwcodec::CodecInfo;
using pixtol::hwcodec::HwCodecConfig;
using pixtol::hwcodec::HwDeviceType;

template <>
struct qel::json::EnumNames<CodecFormat> {
    static constexpr std::array<std::string_view, 5> names{"H264", "H265", "VP8", "VP9", "AV1"};
};

template <>
struct qel::json::EnumNames<HwDeviceType> {
    static constexpr std::array<std::string_view, 12> names{
        "AV_HWDEVICE_TYPE_NONE",   "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
        "AV_HWDEVICE_TYPE_VAAPI",  "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
        "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
        "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
    };
};

// Every member required; `mc_name` is not declared, so it is skipped on input and never written.
template <>
struct qel::json::RecordDecl<CodecInfo> {
    static constexpr std::string_view name = "CodecInfo";
    static constexpr auto array_form = qel::json::ArrayForm::Exact;
    static constexpr auto fields = std::make_tuple(
        qel::json::field("name", &CodecInfo::name), qel::json::field("format", &CodecInfo::format),
        qel::json::field("priority", &CodecInfo::priority), qel::json::field("hwdevice", &CodecInfo::hwdevice));
};

// Every member optional (missing: default), but a present member that does not fit fails the
// whole text; the array form may stop early.
template <>
struct qel::json::RecordDecl<HwCodecConfig> {
    static constexpr std::string_view name = "HwCodecConfig";
    static constexpr auto rules = qel::json::Rules::Lenient;
    static constexpr auto array_form = qel::json::ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(
        qel::json::field("signature", &HwCodecConfig::signature, qel::json::kStrictField),
        qel::json::field("ram_encode", &HwCodecConfig::ram_encode, qel::json::kStrictField),
        qel::json::field("ram_decode", &HwCodecConfig::ram_decode, qel::json::kStrictField));
};

namespace pixtol::hwcodec {

namespace {

// The "_hwcodec" file: one key holding the pretty JSON text as a multi-line string.
struct HwCodecFile {
    std::string config;
};

struct MultilineTextCodec : qel::config::TextCodec {
    static std::optional<qel::config::TomlValue> write(const std::string& value) {
        return qel::config::TomlValue(qel::config::TomlMultilineText{value});
    }
};

}  // namespace
}  // namespace pixtol::hwcodec

template <>
struct qel::config::TomlRecord<pixtol::hwcodec::HwCodecFile>
    : qel::config::FieldsRecord<pixtol::hwcodec::HwCodecFile, qel::config::TomlRecord<pixtol::hwcodec::HwCodecFile>> {
    static auto fields() {
        return std::make_tuple(qel::config::toml_field<pixtol::hwcodec::MultilineTextCodec>(
            "config", &pixtol::hwcodec::HwCodecFile::config));
    }
};

namespace pixtol::hwcodec {

namespace {

struct Cache {
    std::mutex mutex;
    std::optional<HwCodecConfig> config;
};

struct CheckedFlag {
    std::mutex mutex;
    bool checked = false;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// The write lock of the "_hwcodec" file: a store and the cache update that goes with it happen
// under it, so a retry stores the configuration held at that moment.
std::mutex& file_mutex() {
    static std::mutex instance;
    return instance;
}

void store_file(const HwCodecConfig& config);

void retry_file_store() {
    std::lock_guard file_lock(file_mutex());
    if (!qel::config::last_store_failed(kHwCodecFileSuffix)) return;
    std::optional<HwCodecConfig> held;
    {
        std::lock_guard lock(cache().mutex);
        held = cache().config;
    }
    if (held) store_file(*held);
}

void store_file(const HwCodecConfig& config) {
    qel::config::store_document(HwCodecFile{write_hwcodec_config_pretty_json(config)}, kHwCodecFileSuffix,
                                &retry_file_store);
}

CheckedFlag& checked_flag() {
    static CheckedFlag instance;
    return instance;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Lays out a captured tree: every member and element on its own line, empty containers as
// "[]" or "{}".
void write_pretty(const qel::json::CapturedValue& v, int depth, std::string& out) {
    using Kind = qel::json::CapturedValue::Kind;
    if (v.kind() == Kind::Map && !v.members().empty()) {
        out += "{\n";
        const auto& members = v.members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(out, depth + 1);
            qel::json::Writer key;
            key.string(members[i].key);
            out += key.str();
            out += ": ";
            write_pretty(members[i].value, depth + 1, out);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
    } else if (v.kind() == Kind::Seq && !v.items().empty()) {
        out += "[\n";
        const auto& items = v.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            indent(out, depth + 1);
            write_pretty(items[i], depth + 1, out);
            out += i + 1 < items.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
    } else {
        out += qel::json::captured_to_json(v);
    }
}

// A text as the debug text shows it: in double quotes with backslash escapes.
std::string quoted(std::string_view text) { return qel::debug_quoted(text); }

std::string debug_list(const std::vector<CodecInfo>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CodecInfo& c = list[i];
        if (i != 0) out += ", ";
        out += fmt::format("CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                           quoted(c.name), c.mc_name ? "Some(" + quoted(*c.mc_name) + ")" : std::string("None"),
                           codec_format_name(c.format), c.priority, hw_device_type_name(c.hwdevice));
    }
    out += ']';
    return out;
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) {
    return qel::json::EnumNames<CodecFormat>::names.at(static_cast<std::size_t>(format));
}

std::string_view hw_device_type_name(HwDeviceType type) {
    return qel::json::EnumNames<HwDeviceType>::names.at(static_cast<std::size_t>(type));
}

qel::Result<HwCodecConfig> parse_hwcodec_config(std::string_view text) {
    return qel::json::from_json<HwCodecConfig>(text);
}

std::string write_hwcodec_config_json(const HwCodecConfig& config) { return qel::json::to_json(config); }

std::string write_hwcodec_config_pretty_json(const HwCodecConfig& config) {
    // The compact form is the one description of members and order; the layout is laid over it.
    auto tree = qel::json::capture_json(write_hwcodec_config_json(config));
    std::string out;
    if (tree) write_pretty(*tree, 0, out);
    return out;
}

std::string hwcodec_config_debug_text(const HwCodecConfig& config) {
    return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", config.signature,
                       debug_list(config.ram_encode), debug_list(config.ram_decode));
}

void set_hwcodec_config(std::string text) {
    auto parsed = parse_hwcodec_config(text);
    HwCodecConfig config = parsed ? std::move(*parsed) : HwCodecConfig{};
    TW_INFO(qel::log::target::hwcodec, "set hwcodec config");
    TW_DEBUG(qel::log::target::hwcodec, "{}", hwcodec_config_debug_text(config));
    {
        std::lock_guard file_lock(file_mutex());
        store_file(config);
        std::lock_guard lock(cache().mutex);
        cache().config = std::move(config);
    }
    std::lock_guard lock(checked_flag().mutex);
    checked_flag().checked = true;
}

bool hwcodec_config_checked() {
    std::lock_guard lock(checked_flag().mutex);
    return checked_flag().checked;
}

std::optional<HwCodecConfig> get_hwcodec_config() {
    // The flag before the cache: the setter writes them in the other order, so a true flag
    // always finds a configuration.
    if (!hwcodec_config_checked()) return std::nullopt;
    std::lock_guard lock(cache().mutex);
    return cache().config;
}

namespace detail {
void reset_hwcodec_state_for_testing() {
    {
        std::lock_guard lock(cache().mutex);
        cache().config.reset();
    }
    std::lock_guard lock(checked_flag().mutex);
    checked_flag().checked = false;
}
}  // namespace detail

}  // namespace pixtol::hwcodec
