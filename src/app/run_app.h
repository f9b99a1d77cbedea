// The program's entry: assembles the shell, builds the application context on its own thread,
// builds the shell and runs its event loop. Main thread, once.
#pragma once

#include <string>
#include <vector>

#include "app/layers.h"
#include "platform/shell/shell_builder.h"

namespace ql::app {

// Returns the process's exit code: 0 after an exit request with 0 or for a second start, 101
// when the start-up fails (the message goes to standard error). A fatal stop inside the start-up
// routine ("url", "icon") ends the process at once with 101.
int run_app(platform::ShellBackend& backend, MakePlatformLayers make_layers);

}  // namespace ql::app
