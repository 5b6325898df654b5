#include "launch/startup.hpp"

namespace pavix {

int run_startup() { return 101; }

}  // namespace pavix
