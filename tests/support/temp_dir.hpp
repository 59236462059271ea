#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorvel::testing {

// A fresh folder below /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/quorvel-test-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string path_;
};

}  // namespace quorvel::testing
