// Test fixture for the password and trusted-device tests: a temporary home with a known machine
// identifier, freshly loaded documents, and empty built-in switches and custom client strings.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "config/builtin_settings.hpp"
#include "config/config.hpp"
#include "config/custom_client_strings.hpp"
#include "config/trusted_devices.hpp"
#include "password_security/password_security.hpp"
#include "support/config_home.hpp"
#include "support/machine_fixture.hpp"

namespace qel::test {

class SecretsHome : public ConfigHome {
public:
    // ConfigHome's reset empties the built-in switches and custom client strings.
    void TearDown() override {
        set_builtin({});
        set_custom_strings({});
        ConfigHome::TearDown();
    }

    static void set_builtin(std::map<std::string, std::string, std::less<>> map) {
        auto& settings = config::builtin_settings();
        std::unique_lock lock(settings.mutex);
        settings.map = std::move(map);
    }
    static void set_custom_strings(std::map<std::string, std::string, std::less<>> map) {
        auto& strings = config::custom_client_strings();
        std::unique_lock lock(strings.mutex);
        strings.map = std::move(map);
    }

    // The sealed form in which the second document holds a list.
    static std::string sealed_list(const config::TrustedDevices& devices) {
        return password_security::encrypt_secret_string(config::trusted_devices_to_json(devices),
                                                        password_security::kTrustedDevicesMaxChars);
    }
    // What the second document's stored text opens to.
    static std::string opened_stored_list() {
        auto doc = config::get_config2();
        return password_security::decrypt_secret_string(doc.trusted_devices).text;
    }
    // Puts a list into the second document as a configuration push would.
    static void push_list(const config::TrustedDevices& devices) {
        auto doc = config::get_config2();
        doc.trusted_devices = sealed_list(devices);
        config::set_config2(std::move(doc));
    }

    static config::TrustedDevice device(std::string hwid, std::int64_t time, std::string id = "id-1") {
        return config::TrustedDevice{{std::vector<std::uint8_t>(hwid.begin(), hwid.end())}, time, std::move(id),
                                     "name", "platform"};
    }

protected:
    // The machine identifier's source, e.g. to make the lookup fail.
    MachineFixture& machine() { return machine_; }

private:
    // Constructed before SetUp: the machine identifier source and a reset main document.
    MachineFixture machine_;
};

}  // namespace qel::test
