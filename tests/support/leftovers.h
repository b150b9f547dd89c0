#pragma once
// What a test makes outside its own process (network namespaces, throw-away
// users) carries the test's process id in its name and goes with the test's
// destructors. A test stopped at its time limit is killed and runs none of
// them; for that case the first call here starts a watcher that outlives this
// process and, once the process has ended, removes what it left
// (sweep_leftovers.py beside this file, which also sweeps at a run's start).

namespace qv::testing {

// Safe to call from any thread, any number of times; only root starts one.
void remove_leftovers_when_this_process_ends();

}  // namespace qv::testing
