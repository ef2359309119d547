# What the Linux backend links: GnuTLS stands in for the system TLS client.
target_link_libraries(macos_stand_in PUBLIC PkgConfig::GNUTLS)
