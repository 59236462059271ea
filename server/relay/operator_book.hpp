#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// The operators who may sign in to the console, read once from the file
// named by QUORVEL_OPERATORS_FILE: one operator a line, "name:hash", the
// hash an Argon2id string in its standard encoded form (see
// password_hash.hpp). Blank lines and lines starting with "#" are skipped;
// any other line that is not of that form refuses the whole file, with its
// number, so that a typing mistake never silently locks an operator out.
//
// A check costs what its hash asks (a tenth of a second and 64 MiB with the
// costs quorvel-operator writes); callers bound how many run at once and
// how often one address or name may try.
//
// Immutable once loaded, so that checks on several threads share it freely.
class OperatorBook {
 public:
  // Reads the file; refuses a malformed line with its number:
  //   "operators file PATH: cannot read it: CAUSE"
  //   "operators file PATH: line N: WHY"
  static Result<OperatorBook> Load(const std::string& path);

  // Whether `password` is `name`'s. Takes about as long for an unknown
  // name as for a known one (it checks against a dummy hash of the costs
  // most entries use), so that the time says nothing about which names
  // exist.
  bool Verify(std::string_view name, std::string_view password) const;

  bool Has(std::string_view name) const;
  size_t Size() const { return hashes_.size(); }

 private:
  OperatorBook() = default;

  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummy_;
};

}  // namespace quorvel
