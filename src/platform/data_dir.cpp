#include "platform/data_dir.h"

#include <stdlib.h>

#include "platform/make_dirs.h"

namespace tarvel::platform {

namespace {

std::string_view Env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Result<std::string> DataDir() { return DataDirFrom(Env("XDG_DATA_HOME"), Env("HOME")); }

base::Result<std::string> DataDirFrom(std::string_view xdg_data_home, std::string_view home) {
  std::string base;
  // The XDG base-directory rules say a relative value is invalid and ignored.
  if (IsAbsolute(xdg_data_home)) {
    base = std::string(xdg_data_home);
  } else if (home.empty()) {
    return base::Fail("neither XDG_DATA_HOME nor HOME is set");
  } else if (!IsAbsolute(home)) {
    return base::Fail("HOME is not an absolute path: " + std::string(home));
  } else {
    base = std::string(home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = (base == "/" ? "" : base) + "/Tarvel/SyncAgent";
  TARVEL_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  return dir;
}

std::string RuntimeDir() {
  std::string_view dir = Env("XDG_RUNTIME_DIR");
  return IsAbsolute(dir) ? std::string(dir) : std::string();
}

}  // namespace tarvel::platform
