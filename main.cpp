#include "cli_flags.hpp"

int main(int argc, char** argv) { quorvel::ParseFlags({argv + 1, static_cast<size_t>(argc - 1)}); return 0; }
