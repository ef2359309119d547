// A trust store of fixed PEM texts, installed for one scope.
#include "support/system_trust.hpp"

namespace qel::test {

namespace {

// Swaps a store that returns a fixed list of PEM texts in for the installed one, and puts that one
// back at scope end.
class FixedTrustStore final : public standin::trust_settings::TrustStore {
public:
    explicit FixedTrustStore(std::vector<std::string> pem_texts) : pem_texts_(std::move(pem_texts)) {}
    standin::trust_settings::TrustedRoots copy_trusted_root_certificates() const override {
        return {pem_texts_, {}};
    }

private:
    std::vector<std::string> pem_texts_;
};

}  // namespace

ScopedSystemTrust::ScopedSystemTrust(std::vector<std::string> pem_texts)
    : store_(std::make_unique<FixedTrustStore>(std::move(pem_texts))),
      previous_(standin::trust_settings::install_trust_store(store_.get())) {}

// Runs before store_ is destroyed, so the installed pointer never dangles; nested scopes must end
// in reverse order.
ScopedSystemTrust::~ScopedSystemTrust() { standin::trust_settings::install_trust_store(previous_); }

}  // namespace qel::test
