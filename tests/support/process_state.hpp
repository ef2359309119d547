// The one reset of the process-wide state that tests change: pending store retries, the application identity, the
// option layers and documents, the temporary password, the machine identifier and the service's
// own cells. A test that needs a clean process calls it first, so a test binary passes whole,
// in any order and with --gtest_repeat.
#pragma once

namespace qel::test {

// Puts every process-wide cell of the libraries this test binary links back to how a new
// process finds it. Documents are loaded again from the files under the current HOME, so a
// fixture points HOME at its own directory before calling this. Seams a test installs itself
// (a replaced clock, starter or identifier source) stay that test's to put back.
void reset_process_state();

}  // namespace qel::test
