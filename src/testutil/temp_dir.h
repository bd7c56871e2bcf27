#ifndef TARVEL_TESTUTIL_TEMP_DIR_H_
#define TARVEL_TESTUTIL_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace tarvel::testutil {

// A fresh directory under the system's temporary folder, removed with all its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Join(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_TEMP_DIR_H_
