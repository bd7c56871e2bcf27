#include <gtest/gtest.h>
#include <stdlib.h>

#include "secrets/keyring_store.h"

namespace tarvel::secrets {
namespace {

// Without a reachable Secret Service every operation fails with the service's
// own error; a missing service is never mistaken for a missing secret. The
// bus address points at nothing, so no real keyring is touched.
TEST(KeyringUnavailableTest, FailuresAreReturnedNotHidden) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvel-test-bus", 1), 0);
  ASSERT_EQ(unsetenv("DISPLAY"), 0);
  auto store = NewKeyringStore();

  auto got = store->Get(kRefreshTokenKey);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), kErrNotFound));
  EXPECT_TRUE(base::Is(got.error(), kErrNoSecretService));
  // The message tells the user what to start, and keeps the cause.
  EXPECT_EQ(got.error().Message(),
            "no secret service is running: start gnome-keyring or another Secret Service "
            "provider: Could not connect: No such file or directory");

  auto set = store->Set(kRefreshTokenKey, "rt");
  ASSERT_FALSE(set.has_value());
  EXPECT_FALSE(base::Is(set.error(), kErrTooBig));
  EXPECT_TRUE(base::Is(set.error(), kErrNoSecretService));

  auto deleted = store->Delete(kRefreshTokenKey);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(base::Is(deleted.error(), kErrNoSecretService));
}

}  // namespace
}  // namespace tarvel::secrets
