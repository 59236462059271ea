// The command line: arguments separated by NUL bytes.
#include <string>
#include <vector>

#include "cli/cli_flags.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::Text(data, size);
  // Adjacent NULs give an empty argument, but a final NUL does not: "a", NUL, NUL, "b" gives three
  // arguments, while "a", NUL gives one. Empty input gives none.
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const ParseOutcome outcome = ParseCommandLine(args);
  // Either flags are set and nothing is printed, or the run ends with a status and some text.
  if (outcome.flags) {
    fuzz::Check(outcome.out.empty() && outcome.err.empty(), "silent when start-up goes on");
  } else {
    fuzz::Check(outcome.status == 0 || outcome.status == 2, "exit status 0 or 2");
    fuzz::Check(!outcome.out.empty() || !outcome.err.empty(), "an ending says why");
  }
  return 0;
}
