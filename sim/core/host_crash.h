// Crashes of the host process itself. Natively the firmware is host code: a NULL write or a
// register reached by a raw chip address is a bad access of the process (SIGSEGV, SIGBUS),
// and the sanitizers stop it on their own findings. Such an end is a fault of the run like
// any other: the report with the host's call stack, and exit status 3 (a failed expectation
// is 1, so a crash never passes for one).
#pragma once

namespace sim {

// Installs the report for the process's bad accesses, on a stack of its own (the one that
// faulted may be the one that overflowed). Called by power_up().
void install_crash_report();

}  // namespace sim
