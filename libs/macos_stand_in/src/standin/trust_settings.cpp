// The system trust store of this machine (the Debian bundle of trusted roots) as trust settings.
#include "standin/trust_settings.hpp"

#include <fstream>
#include <sstream>

namespace standin::trust_settings {

namespace {
// The bundle that the system's certificate tooling keeps of every trusted root.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

TrustedRoots copy_trusted_root_certificates() {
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

}  // namespace standin::trust_settings
