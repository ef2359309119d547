// The module paths records carry as their target.
#pragma once

#include <string_view>

namespace qel::log::target {

// Log filter directives match these names by whole "::" steps, so "libtarnwick::ipc=warn" also
// covers the ipc_auth and ipc_fs targets. Renaming a target changes which directives reach it.
inline constexpr std::string_view ipc = "libtarnwick::ipc";
inline constexpr std::string_view ipc_auth = "libtarnwick::ipc::ipc_auth";
inline constexpr std::string_view ipc_fs = "libtarnwick::ipc::ipc_fs";
inline constexpr std::string_view common = "libtarnwick::common";
inline constexpr std::string_view platform_macos = "libtarnwick::platform::macos";
inline constexpr std::string_view rendezvous_mediator = "libtarnwick::rendezvous_mediator";
inline constexpr std::string_view audio_service = "libtarnwick::server::audio_service";
inline constexpr std::string_view input_service = "libtarnwick::server::input_service";
inline constexpr std::string_view qel_common = "qel_common";
// A directive for this path also covers permanent_password, but not password_security, which sits
// beside it under "qel_common".
inline constexpr std::string_view config = "qel_common::config";
inline constexpr std::string_view permanent_password = "qel_common::config::permanent_password";
inline constexpr std::string_view password_security = "qel_common::password_security";
inline constexpr std::string_view websocket = "qel_common::websocket";
inline constexpr std::string_view proxy = "qel_common::proxy";
inline constexpr std::string_view verifier = "qel_common::verifier";
// This path has a root of its own, so directives for "libtarnwick" or "qel_common" do not reach
// it; a bare level does.
inline constexpr std::string_view hwcodec = "pixtol::common::hwcodec";

}  // namespace qel::log::target
