// Stand-in for the system trust settings: the trusted root certificates of this machine, as the
// PEM texts of the system store (a macOS backend would copy them from its trust settings).
#pragma once

#include <string>
#include <vector>

namespace standin::trust_settings {

struct TrustedRoots {
    std::vector<std::string> pem_texts;  // each a text of one or more PEM certificates
    std::vector<std::string> errors;     // what could not be read, as texts
};

// Reads the machine's trusted root certificates.
TrustedRoots copy_trusted_root_certificates();

}  // namespace standin::trust_settings
