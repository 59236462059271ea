/*
 * Runs the relay on the arguments that follow the program name.
 */
#include <cstddef>

#include "cli/startup.hpp"

int main(int argc, char** argv) {
  return quorvel::RunRelay({argv + 1, static_cast<size_t>(argc - 1)});
}
