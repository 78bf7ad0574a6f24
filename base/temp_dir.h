// A temporary directory for tests and fixture makers, removed with
// everything in it when the value goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace base {

class tempDir {
 public:
  // Made under $TMPDIR (or /tmp) as "<prefix>-XXXXXX"; readable by others,
  // so that servers which drop their privileges can serve files from it.
  explicit tempDir(const std::string& prefix = "lv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not make a temporary directory");
    path_ = pattern;
    using p = std::filesystem::perms;
    std::filesystem::permissions(path_, p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec);
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace base
