// The trust-store installer and the trusted roots through the store in use.
#include "standin/trust_settings.hpp"

#include "standin/backend_slot.hpp"

namespace standin::trust_settings {

namespace {

constinit BackendSlot<const TrustStore> slot{&platform_trust_store};

}  // namespace

const TrustStore& trust_store() { return slot.get(); }

const TrustStore* install_trust_store(const TrustStore* store) { return slot.install(store); }

TrustedRoots copy_trusted_root_certificates() { return trust_store().copy_trusted_root_certificates(); }

}  // namespace standin::trust_settings
