/*
 * Loads the operators file into a map from name to hash and checks passwords against it. Load
 * takes the text line by line and stops at the first bad one, so a caller gets a complete book or
 * an error. Along the way it tallies the costs of the hashes, from which it builds the dummy that
 * Verify uses for unknown names.
 */
#include "server/relay/operator_book.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "server/relay/operator_name.hpp"
#include "server/relay/password_hash.hpp"

namespace quorvel {
namespace {

Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  // Kept before close, which may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return Error(std::strerror(read_errno));
  return data;
}

// A hash that no password matches in practice (its bytes are all zero),
// with the costs most entries use, so that checking it takes as long.
std::string DummyHash(const std::map<Argon2idCosts, size_t>& uses) {
  // These costs stand when the file has no entries.
  Argon2idCosts costs = kOperatorCosts;
  size_t most = 0;
  for (const auto& [c, n] : uses) {
    // On a tie the smaller costs win, as the map runs in ascending order and only a strictly
    // larger count replaces the choice.
    if (n > most) {
      most = n;
      costs = c;
    }
  }
  return "$argon2id$v=19$m=" + std::to_string(costs.memory_kib) + ",t=" + std::to_string(costs.passes) +
         ",p=" + std::to_string(costs.lanes) + "$cXVvcnZlbC1uby1zdWNoLQ$" + std::string(43, 'A');
}

}  // namespace

Result<OperatorBook> OperatorBook::Load(const std::string& path) {
  const std::string context = "operators file " + path;
  Result<std::string> text = ReadWhole(path);
  if (!text) return text.Err().Wrap(context + ": cannot read it");

  OperatorBook book;
  std::map<std::string, size_t, std::less<>> line_of;
  std::map<Argon2idCosts, size_t> uses;
  std::string_view rest = *text;
  // Skipped lines are counted too, so the number matches what an editor shows.
  for (size_t number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line break is taken whole, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    auto refuse = [&](const std::string& why) {
      return Error(context + ": line " + std::to_string(number) + ": " + why);
    };
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("expected name:hash");
    const std::string name(line.substr(0, colon));
    if (!IsOperatorName(name)) return refuse("a name is 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'");
    if (auto seen = line_of.find(name); seen != line_of.end()) {
      return refuse(name + " is on line " + std::to_string(seen->second) + " already");
    }
    const std::string_view hash = line.substr(colon + 1);
    Result<Argon2idCosts> costs = ReadPasswordHash(hash);
    if (!costs) return refuse(costs.Err().Text());

    line_of.emplace(name, number);
    ++uses[*costs];
    // Copied, because the view points into the file's text, which is gone when Load returns.
    book.hashes_.emplace(name, std::string(hash));
  }
  book.dummy_ = DummyHash(uses);
  return book;
}

bool OperatorBook::Verify(std::string_view name, std::string_view password) const {
  const auto it = hashes_.find(name);
  if (it == hashes_.end()) {
    // Run only for the time it takes; the result is ignored and the answer is false regardless.
    PasswordMatches(dummy_, password);
    return false;
  }
  return PasswordMatches(it->second, password);
}

bool OperatorBook::Has(std::string_view name) const { return hashes_.find(name) != hashes_.end(); }

}  // namespace quorvel
