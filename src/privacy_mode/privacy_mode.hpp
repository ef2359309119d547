// Privacy mode: the implementation interface, its macOS implementation with the owner rules,
// the registry of implementations and the process-wide current implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.hpp"
#include "lib/result.hpp"

namespace tarnwick::privacy_mode {

// The one implementation's key; also the default.
inline constexpr std::string_view kMacosImplKey = "privacy_mode_impl_macos";
inline constexpr std::string_view kImplKeyOption = "privacy-mode-impl-key";

inline constexpr std::string_view kOccupied = "Privacy occupied by another one.";
inline constexpr std::string_view kTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr std::string_view kNotOwner =
    "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr std::string_view kTurnOffFailed = "Failed to turn off privacy mode";

// A privacy-mode implementation. Connection id 0 means "no owner" and may always turn it off.
class PrivacyMode {
public:
    virtual ~PrivacyMode() = default;
    // Two operations kept in the table for other implementations; nothing calls them here.
    virtual std::int32_t reserved_first() { return 0; }
    virtual std::int32_t reserved_second() { return 0; }
    virtual void clear() = 0;
    virtual qel::Result<bool> turn_on(std::int32_t conn_id) = 0;
    virtual qel::Result<void> turn_off(std::int32_t conn_id, std::uint8_t state) = 0;
    virtual std::int32_t owner_conn_id() const = 0;
    virtual const std::string& impl_key() const = 0;
    virtual qel::Result<bool> check_turn_on(std::int32_t conn_id) const = 0;
    virtual qel::Result<void> check_turn_off(std::int32_t conn_id) const = 0;
};

// Blacks out the displays and blocks input through the privacy unit; one owner at a time.
// Releasing it turns privacy mode off.
class MacosPrivacyMode final : public PrivacyMode {
public:
    explicit MacosPrivacyMode(std::string key) : impl_key_(std::move(key)) {}
    ~MacosPrivacyMode() override;
    MacosPrivacyMode(const MacosPrivacyMode&) = delete;
    MacosPrivacyMode& operator=(const MacosPrivacyMode&) = delete;

    void clear() override;
    qel::Result<bool> turn_on(std::int32_t conn_id) override;
    qel::Result<void> turn_off(std::int32_t conn_id, std::uint8_t state) override;
    std::int32_t owner_conn_id() const override { return owner_; }
    const std::string& impl_key() const override { return impl_key_; }
    qel::Result<bool> check_turn_on(std::int32_t conn_id) const override;
    qel::Result<void> check_turn_off(std::int32_t conn_id) const override;

private:
    bool owned_by_other(std::int32_t conn_id) const;

    std::string impl_key_;
    std::int32_t owner_ = 0;
};

using PrivacyModeConstructor = std::unique_ptr<PrivacyMode> (*)(const std::string& key);

std::unique_ptr<PrivacyMode> new_macos_privacy_mode(const std::string& key);

// "privacy_mode_impl_macos".
const std::string& default_privacy_mode_impl_key();

// The value of `key` in the option map copied once on first use; the empty text when absent.
std::string get_ui_option(std::string_view key);

// The "privacy-mode-impl-key" entry of an `Options` payload.
std::optional<std::string> find_privacy_mode_impl_key(const qel::config::OptionMap& options);

// The implementation a configured key selects: that key when it is the macOS one, else the
// default; nullptr when the registry has no constructor for it.
std::unique_ptr<PrivacyMode> create_privacy_mode_impl(std::string_view configured_key);

// Replaces the current implementation by the registry's one for `key`, unless the current one
// already has that key or the registry does not know it.
void switch_privacy_mode_impl(const std::string& key);

// The current implementation's turn_off; nothing when there is none.
std::optional<qel::Result<void>> turn_off_privacy(std::int32_t conn_id, std::uint8_t state);

// Runs `fn` with the current implementation (nullptr when there is none) under its lock, for
// the request handler's privacy-mode arms.
void with_current_privacy_mode(const std::function<void(PrivacyMode*)>& fn);

}  // namespace tarnwick::privacy_mode
