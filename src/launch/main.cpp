/*
 * Prints the text command_line_answer makes from the arguments, if any, exiting 1 when the write
 * fails; otherwise run_startup takes standard input and a GTK platform.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "base/posix_io.hpp"
#include "launch/command_line.hpp"
#include "launch/startup.hpp"

int main(int argc, char** argv) {
  if (auto answer = pavix::command_line_answer(std::vector<std::string>(argv + 1, argv + argc))) {
    return pavix::write_all(STDOUT_FILENO, *answer) ? 0 : 1;
  }
  return pavix::run_startup(pavix::make_gtk_platform,
                            std::make_shared<pavix::StdinReader>(STDIN_FILENO));
}
