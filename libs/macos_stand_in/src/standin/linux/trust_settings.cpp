// The Linux trust store: the Debian bundle of every trusted root of this machine.
#include "standin/trust_settings.hpp"

#include <fstream>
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

}  // namespace

const TrustStore& platform_trust_store() {
    static const TrustStore* const store = new SystemBundleStore();
    return *store;
}

}  // namespace standin::trust_settings
