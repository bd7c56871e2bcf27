/*
 * Finds and creates the agent's data directory from XDG_DATA_HOME and HOME, and reports
 * XDG_RUNTIME_DIR when it is absolute. DataDir only reads the environment and passes the values to
 * DataDirFrom, which lets XdgBaseDir pick the base and MakeDirs create the levels.
 */
#include "platform/data_dir.h"

#include <stdlib.h>

#include "platform/make_dirs.h"
#include "platform/xdg.h"

namespace tarvel::platform {

namespace {

std::string_view Env(const char* name) {
  const char* value = getenv(name);
  // An unset variable becomes an empty view, which the callers treat the same as a variable set
  // but empty.
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Result<std::string> DataDir() { return DataDirFrom(Env("XDG_DATA_HOME"), Env("HOME")); }

base::Result<std::string> DataDirFrom(std::string_view xdg_data_home, std::string_view home) {
  TARVEL_ASSIGN_OR_RETURN(std::string base,
                          XdgBaseDir(xdg_data_home, home, ".local/share", "XDG_DATA_HOME"));
  std::string dir = base + "/Tarvel/SyncAgent";
  TARVEL_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  return dir;
}

std::string RuntimeDir() {
  std::string_view dir = Env("XDG_RUNTIME_DIR");
  return IsAbsolute(dir) ? std::string(dir) : std::string();
}

}  // namespace tarvel::platform
