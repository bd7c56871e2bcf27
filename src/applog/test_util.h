/*
 * Test helpers: a self-removing temporary directory, whole-file reading, line splitting, and a
 * scoped redirect of standard error to a file.
 */
#ifndef TARVEL_APPLOG_TEST_UTIL_H_
#define TARVEL_APPLOG_TEST_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvel::applog::testutil {

// A fresh directory under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarvel-applog-XXXXXX";
    // mkdtemp replaces the X's in place; if it fails, path_ stays empty.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, so a trailing newline adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points file descriptor 2 at a temporary file for its lifetime.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // The original descriptor 2 is duplicated first so the destructor can restore it with dup2.
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

}  // namespace tarvel::applog::testutil

#endif  // TARVEL_APPLOG_TEST_UTIL_H_
