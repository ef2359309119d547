// The system trust store of this machine (the Debian bundle of trusted roots) as trust settings,
// behind a replaceable store.
#include "standin/trust_settings.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

namespace standin::trust_settings {

namespace {

// The bundle that the system's certificate tooling keeps of every trusted root.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

class SystemBundleStore final : public TrustStore {
public:
    TrustedRoots copy_trusted_root_certificates() const override {
        TrustedRoots roots;
        std::ifstream in(kSystemBundle, std::ios::binary);
        if (!in) {
            roots.errors.push_back(std::string("cannot open ") + kSystemBundle);
            return roots;
        }
        std::ostringstream text;
        text << in.rdbuf();
        roots.pem_texts.push_back(std::move(text).str());
        return roots;
    }
};

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const TrustStore>& installed() {
    static std::shared_ptr<const TrustStore> store;
    return store;
}

}  // namespace

std::shared_ptr<const TrustStore> install_trust_store(std::shared_ptr<const TrustStore> store) {
    std::lock_guard lock(store_mutex());
    std::swap(installed(), store);
    return store;
}

TrustedRoots copy_trusted_root_certificates() {
    std::shared_ptr<const TrustStore> store;
    {
        std::lock_guard lock(store_mutex());
        store = installed();
    }
    if (store) return store->copy_trusted_root_certificates();
    static const SystemBundleStore system;
    return system.copy_trusted_root_certificates();
}

}  // namespace standin::trust_settings
