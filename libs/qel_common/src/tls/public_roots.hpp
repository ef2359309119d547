// The built-in set of public root certificates that the linked TLS library trusts beside the
// machine's own roots: the Mozilla set of public web roots, embedded at build time.
#pragma once

#include <span>
#include <string_view>

namespace qel::tls {

// One PEM certificate per entry.
std::span<const std::string_view> public_root_pems();

}  // namespace qel::tls
