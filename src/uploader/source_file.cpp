/*
 * Opens a job's source file as the body of its upload, and builds that file's local path by
 * joining a source root and a relative path with one slash between them.
 */
#include "uploader/source_file.h"

#include <utility>

namespace tarvel::uploader {

base::Result<SourceFile> SourceFile::Open(const std::string& path) {
  TARVEL_ASSIGN_OR_RETURN(platform::RegularFile file, platform::RegularFile::Open(path));
  return SourceFile(std::move(file));
}

std::string JoinSourcePath(const std::string& source_root, const std::string& relative_path) {
  if (source_root.empty()) return relative_path;
  std::string path = source_root;
  if (path.back() != '/') path.push_back('/');
  // Leading slashes of the relative path are skipped, so "root" with "//a.txt" gives "root/a.txt";
  // an empty root returns the relative path as given.
  size_t start = 0;
  while (start < relative_path.size() && relative_path[start] == '/') ++start;
  path.append(relative_path, start);
  return path;
}

}  // namespace tarvel::uploader
