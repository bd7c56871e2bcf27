#ifndef TARVEL_UPDATER_CONFIG_H_
#define TARVEL_UPDATER_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::updater {

// What every update operation works with; set by the entry point.
struct Config {
  // The release manifest, ".../tarvel-agent-installer/stable/latest.json".
  std::string ManifestURL;
  // The running agent's version; "dev" marks a development build.
  std::string CurrentVersion;
  // The agent's data directory.
  std::string DataDir;
  // nullptr: the process's shared client.
  std::shared_ptr<base::HttpClient> HTTPClient;
  // nullptr: the system clock.
  base::Clock* Now = nullptr;
  // The bytes free on the file system of a folder; empty: the platform's
  // figure (platform::FreeSpace).
  std::function<base::Result<int64_t>(const std::string& folder)> FreeSpace;
};

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_CONFIG_H_
