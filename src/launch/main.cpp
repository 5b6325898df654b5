#include <unistd.h>

#include "launch/startup.hpp"

int main() {
  return pavix::run_startup(pavix::make_gtk_platform,
                            std::make_shared<pavix::StdinReader>(STDIN_FILENO));
}
