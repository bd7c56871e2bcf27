#ifndef TARVEL_SECRETS_KEYRING_STORE_H_
#define TARVEL_SECRETS_KEYRING_STORE_H_

#include <memory>
#include <string>

#include "secrets/store.h"

namespace tarvel::secrets {

// The Store over the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Each key is one item in the default collection with the
// schema "tarvel-sync-agent", the attributes service=<service> and key=<key>,
// the label "<service>:<key>" and the value's bytes as they are. When no
// Secret Service can be reached (no session bus, no provider) every call
// fails with kErrNoSecretService wrapping the cause; other failures are
// returned unchanged. There is no fallback to a plain file.
std::unique_ptr<Store> NewKeyringStore(std::string service = std::string(kServiceName));

}  // namespace tarvel::secrets

#endif  // TARVEL_SECRETS_KEYRING_STORE_H_
