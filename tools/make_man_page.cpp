// Build step: writes the manual page quorvel.1 from the option table that
// the help is printed from, so the two cannot drift apart.
#include <cstdio>
#include <fstream>

#include "cli/cli_flags.hpp"
#include "cli/man_page.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << quorvel::ManPage(quorvel::CliCommand());
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
