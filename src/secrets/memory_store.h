#ifndef TARVEL_SECRETS_MEMORY_STORE_H_
#define TARVEL_SECRETS_MEMORY_STORE_H_

#include <map>
#include <mutex>
#include <string>

#include "secrets/store.h"

namespace tarvel::secrets {

// A Store in process memory with the same rules as the keyring, for tests
// of the components that use a Store.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::string service = std::string(kServiceName));

  base::Result<std::string> Get(std::string_view key) override;
  base::Status Set(std::string_view key, std::string_view value) override;
  base::Status Delete(std::string_view key) override;

 private:
  const std::string service_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;  // guarded by mu_
};

}  // namespace tarvel::secrets

#endif  // TARVEL_SECRETS_MEMORY_STORE_H_
