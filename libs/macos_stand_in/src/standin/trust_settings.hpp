// Stand-in for the system trust settings: the trusted root certificates of this machine, as PEM
// texts. The default store reads the system bundle (a macOS backend would copy the roots from
// its trust settings); a store of one's own can be installed for the whole process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace standin::trust_settings {

struct TrustedRoots {
    std::vector<std::string> pem_texts;  // each a text of one or more PEM certificates
    std::vector<std::string> errors;     // what could not be read, as texts
};

// Where the machine's trusted roots come from. Both the system TLS client and the native roots
// of the linked TLS library read them through the installed store.
class TrustStore {
public:
    virtual ~TrustStore() = default;
    virtual TrustedRoots copy_trusted_root_certificates() const = 0;
};

// Installs `store` for the whole process and returns the one it replaces; null puts the
// default store back. Tests install a store holding a test CA and restore the earlier one.
std::shared_ptr<const TrustStore> install_trust_store(std::shared_ptr<const TrustStore> store);

// Reads the machine's trusted root certificates from the installed store.
TrustedRoots copy_trusted_root_certificates();

}  // namespace standin::trust_settings
