// Stand-in for the system trust settings: the trusted root certificates of this machine, as PEM
// texts. This platform's store reads the system bundle (a macOS backend copies the roots from
// its trust settings); a store of one's own can be installed for the whole process.
#pragma once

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

// This platform's store (defined in the platform folder): on Linux the system's bundle of
// trusted roots.
const TrustStore& platform_trust_store();

// The store in use: the installed one, else this platform's.
const TrustStore& trust_store();
// Installs `store` for the whole process (nullptr goes back to this platform's) and gives the
// one it replaces; it must outlive its use. Tests install a store holding a test CA and put
// the earlier one back.
const TrustStore* install_trust_store(const TrustStore* store);

// Reads the machine's trusted root certificates from the store in use.
TrustedRoots copy_trusted_root_certificates();

}  // namespace standin::trust_settings
