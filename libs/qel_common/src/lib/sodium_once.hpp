// Initialises libsodium once per process before any other libsodium call.
#pragma once

namespace qel {

// Safe to call from any thread, any number of times.
void ensure_sodium();

}  // namespace qel
