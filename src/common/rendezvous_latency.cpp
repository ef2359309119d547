// The rendezvous-server latency test.
#include "common/rendezvous_latency.hpp"

namespace tarnwick::common {

void rendezvous_latency_thread() {}

}  // namespace tarnwick::common
