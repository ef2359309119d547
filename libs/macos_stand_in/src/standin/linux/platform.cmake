# What the Linux backend needs and links: GnuTLS stands in for the system TLS client.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
target_link_libraries(macos_stand_in PUBLIC PkgConfig::GNUTLS)
