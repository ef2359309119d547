// The rendezvous-server latency test: times a connect to every configured server and keeps
// the fastest one as the rendezvous server.
#pragma once

namespace tarnwick::common {

// Body of the latency-test thread: runs one test on its own runtime and ends.
void rendezvous_latency_thread();

}  // namespace tarnwick::common
