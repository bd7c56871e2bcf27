/*
 * Keeps secrets in one ordered map guarded by a mutex, with the same size limits and not-found
 * rule as the keyring store.
 */
#include "secrets/memory_store.h"

namespace tarvel::secrets {

MemoryStore::MemoryStore(std::string service) : service_(std::move(service)) {}

base::Result<std::string> MemoryStore::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return base::Fail(kErrNotFound);
  return it->second;
}

base::Status MemoryStore::Set(std::string_view key, std::string_view value) {
  // The limits are checked before locking, so a rejected value leaves the one already stored in
  // place.
  TARVEL_RETURN_IF_ERROR(CheckSetLimits(service_, value));
  std::lock_guard lock(mu_);
  values_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

base::Status MemoryStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // Erasing a key that holds nothing still succeeds, as the Store contract requires.
  if (it != values_.end()) values_.erase(it);
  return {};
}

}  // namespace tarvel::secrets
