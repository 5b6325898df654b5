#pragma once
// Every background network operation a page can start, one header per
// protocol. Started on the main thread (bridge/actions.hpp).
// Each start_* function copies what it needs, hands the work to the shared
// pool of background workers (bridge/background.hpp) or, for listeners and
// stream readers, to a thread of their own, and returns at once; the outcome
// reaches the page through the proxy. A failure to start a thread throws
// std::system_error (the loop reports it).
#include "bridge/http.hpp"
#include "bridge/stop_flag.hpp"
#include "bridge/tcp.hpp"
#include "bridge/udp.hpp"
