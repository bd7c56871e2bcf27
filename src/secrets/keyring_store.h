#ifndef TARVEL_SECRETS_KEYRING_STORE_H_
#define TARVEL_SECRETS_KEYRING_STORE_H_

#include <memory>
#include <string>

#include "secrets/store.h"

namespace tarvel::secrets {

// The Store over the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Each key is one item in the default collection with the
// schema "tarvel-sync-agent", the attributes service=<service> and key=<key>,
// the label "<service>:<key>" and the value's bytes as they are. Failures of
// the Secret Service (no session bus, no service) are returned unchanged;
// there is no fallback to a plain file.
std::unique_ptr<Store> NewKeyringStore(std::string service = std::string(kServiceName));

}  // namespace tarvel::secrets

#endif  // TARVEL_SECRETS_KEYRING_STORE_H_
