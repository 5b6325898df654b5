#include "launch/startup.hpp"

int main() { return pavix::run_startup(); }
