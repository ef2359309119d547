// The reset of the process-wide state for tests. Compiled into each test binary rather than
// the shared support library, since it reaches every library the binary links: the binaries
// above qel_common define TW_TEST_STATE_PIXTOL and TW_TEST_STATE_SERVICE.
#include "support/process_state.hpp"

#include <mutex>
#include <string>

#include "config/builtin_settings.hpp"
#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/custom_client_strings.hpp"
#include "config/local_settings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "config/permanent_password/permanent_password.hpp"
#include "config/rendezvous.hpp"
#include "config/store.hpp"
#include "lib/machine_uid.hpp"
#include "password_security/password_security.hpp"

#if TW_TEST_STATE_PIXTOL
#include "common/hwcodec/hwcodec_check.hpp"
#include "common/hwcodec/hwcodec_config.hpp"
#endif

#if TW_TEST_STATE_SERVICE
#include "ipc/auth/peer_auth.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/connection.hpp"
#include "server/input_service/input_service.hpp"
#endif

namespace qel::test {

namespace {

void reset_identity() {
    config::set_app_name(std::string(config::default_app_name));
    auto& organization = config::organization_lock();
    std::unique_lock lock(organization.mutex);
    organization.value = std::string(config::default_organization);
}

void reset_settings() {
    for (config::OptionLayer* layer :
         {&config::override_settings(), &config::default_settings(), &config::override_local_settings(),
          &config::default_local_settings()}) {
        std::unique_lock lock(layer->mutex);
        layer->map.clear();
    }
    for (config::ServerText* cell : {&config::server_override_text(), &config::server_fallback_text()}) {
        std::unique_lock lock(cell->mutex);
        cell->text.clear();
    }
    config::reset_server_latencies();
    {
        auto& builtin = config::builtin_settings();
        std::unique_lock lock(builtin.mutex);
        builtin.map.clear();
    }
    auto& strings = config::custom_client_strings();
    std::unique_lock lock(strings.mutex);
    strings.map.clear();
}

// The documents are forgotten (the main one) or loaded again (the others) after the identity
// and the settings, which decide their files and contents.
void reset_documents() {
    config::detail::reset_config_state();
    config::detail::reload_config2_for_testing();
    config::detail::reload_local_settings_for_testing();
    config::detail::forget_temporary_password_for_testing();
}

// The stored identifier is forgotten; a source a fixture installed stays (it puts it back).
void reset_machine_identifier() {
    machine_uid::reset();
    password_security::detail::reset_uid_failure_records_for_testing();
}

}  // namespace

void reset_process_state() {
    // First the retries of failed stores: one still pending would write a held document into
    // whatever home comes next.
    config::detail::reset_store_retries_for_testing();
    reset_identity();
    reset_settings();
    reset_machine_identifier();
    reset_documents();
#if TW_TEST_STATE_PIXTOL
    pixtol::hwcodec::detail::reset_hwcodec_state_for_testing();
    pixtol::hwcodec::detail::reset_check_guard_for_testing();
#endif
#if TW_TEST_STATE_SERVICE
    tarnwick::ipc::auth::auth_warn_limiter().reset_for_testing();
    tarnwick::rendezvous_mediator::detail::reset_restart_flags_for_testing();
    tarnwick::server::audio_service::detail::reset_audio_state_for_testing();
    tarnwick::server::input_service::detail::reset_key_state_for_testing();
    tarnwick::server::connection::detail::reset_connection_state_for_testing();
#endif
}

}  // namespace qel::test
