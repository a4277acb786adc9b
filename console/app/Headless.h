#pragma once

#include "app/ProgramOptions.h"

namespace kelcon {

// The console as a node service: every subsystem but the windows, on QCoreApplication. SIGTERM
// and SIGINT stop it in order (exit code 0), SIGHUP reads the settings again. A console that
// cannot start ends with exit code 1 and the reason on standard error, so a service manager
// restarts it.
int runHeadless(const ProgramOptions& options, int argc, char** argv);

} // namespace kelcon
