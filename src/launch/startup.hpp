#pragma once
#include <functional>
#include <memory>

#include "launch/stdin_reader.hpp"
#include "platform/platform.hpp"

namespace pavix {

// Called once, at the point where the event loop is created.
using PlatformFactory = std::function<std::unique_ptr<Platform>()>;

// The whole run: reads the options, builds the window and the web view, and
// hands the main thread to the event loop. Returns only on a fatal startup
// error (status 101); an ordinary ending exits from the loop.
int run_startup(const PlatformFactory& make_platform, std::shared_ptr<StdinReader> input);

}  // namespace pavix
