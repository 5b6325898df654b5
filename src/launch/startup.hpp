#pragma once

namespace pavix {

// The whole run: reads the options, builds the window and the web view, and
// hands the main thread to the event loop. Returns only on a fatal startup
// error (status 101); an ordinary ending exits from the loop.
int run_startup();

}  // namespace pavix
