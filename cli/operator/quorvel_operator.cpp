// quorvel-operator NAME: adds a console operator, or gives one a new
// password, in the operators file the relay reads.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wipe.hpp"
#include "operators_file_update.hpp"
#include "password_line.hpp"
#include "server/relay/operator_name.hpp"
#include "server/relay/password_hash.hpp"

namespace {

// Status for work that failed once the command line was accepted: reading the password, hashing it
// or updating the file.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kHelp =
    "Usage: quorvel-operator [--file PATH] NAME\n"
    "\n"
    "Adds the console operator NAME to the operators file, or gives NAME a new\n"
    "password there. The password is read from standard input, one line; on a\n"
    "terminal it is not echoed.\n"
    "\n"
    "NAME is 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'. The password is kept as\n"
    "an Argon2id hash (64 MiB, 3 passes, 1 lane, a random 16-byte salt). The file\n"
    "is replaced whole, with mode 0600, so that the relay never reads half of it.\n"
    "\n"
    "Options:\n"
    "  -f, --file PATH  the operators file (default: $QUORVEL_OPERATORS_FILE)\n"
    "  -h, --help       print this help and exit\n";

// Hands the status back so that main can return it; leaving through main's return runs the
// destructors, the password wipe among them.
int Fail(const std::string& text, int status) {
  std::fprintf(stderr, "quorvel-operator: %s\n", text.c_str());
  if (status == kUsage) std::fputs("Try 'quorvel-operator --help'.\n", stderr);
  return status;
}

}  // namespace

// Name and file path are checked before the prompt, so a usage mistake shows up before a password
// is typed.
int main(int argc, char** argv) {
  using namespace quorvel;

  std::optional<std::string> file;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments are handled from left to right: help wins over mistakes after it, but not over one
    // before it.
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (arg == "-f" || arg == "--file") {
      if (i + 1 == argc) return Fail(std::string(arg) + " needs a path", kUsage);
      // The next argument is taken as the path even if it starts with a dash. A repeated option
      // keeps the last path.
      file = argv[++i];
    } else if (arg.starts_with("--file=")) {
      file = std::string(arg.substr(7));
    } else if (arg.starts_with("-") && arg != "-") {
      return Fail("unknown option " + std::string(arg), kUsage);
    } else {
      names.emplace_back(arg);
    }
  }
  if (names.size() != 1) return Fail("give one NAME", kUsage);
  const std::string& name = names.front();
  if (!IsOperatorName(name)) {
    return Fail("a name is 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'", kUsage);
  }
  // The environment is asked only when no option was given, so "--file=" does not fall back to it
  // and is refused below as empty.
  if (!file) {
    if (const char* env = std::getenv("QUORVEL_OPERATORS_FILE"); env != nullptr) file = env;
  }
  if (!file || file->empty()) {
    return Fail("no operators file: set QUORVEL_OPERATORS_FILE or give --file", kUsage);
  }

  Result<std::string> password = ReadPasswordLine("Password for " + name + ": ");
  if (!password) return Fail(password.Err().Text(), kFailed);
  // Declared after the password, so it is destroyed first, while the string still owns its buffer.
  WipeOnExit wipe(*password);
  Result<std::string> hash = HashPassword(*password);
  if (!hash) return Fail(hash.Err().Text(), kFailed);

  Result<OperatorsFileUpdate> update = PutOperatorLine(*file, name, *hash);
  if (!update) return Fail(update.Err().Text(), kFailed);
  if (update->replaced) {
    std::printf("%s: password replaced in %s\n", name.c_str(), file->c_str());
  } else {
    std::printf("%s: added to %s\n", name.c_str(), file->c_str());
  }
  return 0;
}
