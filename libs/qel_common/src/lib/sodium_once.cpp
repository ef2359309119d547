// The one sodium_init() call of the process.
#include "lib/sodium_once.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qel {

void ensure_sodium() {
    static const bool ready = [] {
        // Without a working libsodium no secret can be sealed or opened: stop rather than
        // write secrets in a form nobody can open.
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

}  // namespace qel
