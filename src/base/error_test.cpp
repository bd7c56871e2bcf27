/*
 * Checks the error contract through small helpers that fail and pass failures up. Wrap prefixes a
 * message and keeps the identity and payload beneath it. Is matches a sentinel by identity, not by
 * text. As recovers a typed payload through wraps and gives null for any other type. The two
 * propagation macros return the failure early, with or without a context prefix.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

constexpr Sentinel kErrThing{"thing: missing"};
constexpr Sentinel kErrOther{"thing: missing"};  // same text, different identity

struct Payload {
  int status;
};

// FailsWith is the failing call that Propagates and PropagatesWrapped pass upward: first
// unchanged, then with "save mapping: " prefixed.
Status FailsWith(Error e) { return Fail(std::move(e)); }

Status Propagates(Error e) {
  TARVEL_RETURN_IF_ERROR(FailsWith(std::move(e)));
  return {};
}

Status PropagatesWrapped(Error e) {
  TARVEL_RETURN_IF_ERROR(FailsWith(std::move(e)), "save mapping");
  return {};
}

Result<int> Value(bool ok) {
  if (!ok) return Fail("no value");
  return 7;
}

Result<int> Doubled(bool ok) {
  // On failure this returns at once with "double: no value". On success v is 7, so Doubled yields
  // 14.
  TARVEL_ASSIGN_OR_RETURN(int v, Value(ok), "double");
  return v * 2;
}

TEST(ErrorTest, WrapPrefixesAndKeepsIdentityAndPayload) {
  Error base = Error::WithPayload(Payload{404}, "remoteapi: 404 Not Found: gone");
  Error wrapped = Wrap(Wrap(Error(kErrThing), "load"), "sync");
  EXPECT_EQ(wrapped.Message(), "sync: load: thing: missing");
  EXPECT_TRUE(Is(wrapped, kErrThing));
  // kErrOther has exactly kErrThing's text, so this holds only because Is compares identity rather
  // than the message.
  EXPECT_FALSE(Is(wrapped, kErrOther));

  Error with_payload = Wrap(base, "upload");
  ASSERT_NE(As<Payload>(with_payload), nullptr);
  EXPECT_EQ(As<Payload>(with_payload)->status, 404);
  EXPECT_EQ(As<int>(with_payload), nullptr);
  EXPECT_EQ(with_payload.Message(), "upload: remoteapi: 404 Not Found: gone");
}

TEST(ErrorTest, WrapAsTakesSentinelIdentityAndShowsCause) {
  Error e = Error::WrapAs(kErrThing, Error("open /x: no such file"));
  EXPECT_TRUE(Is(e, kErrThing));
  EXPECT_EQ(e.Message(), "thing: missing: open /x: no such file");
}

TEST(ErrorTest, Macros) {
  auto plain = Propagates(Error(kErrThing));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kErrThing));
  EXPECT_EQ(plain.error().Message(), "thing: missing");

  auto wrapped = PropagatesWrapped(Error("disk full"));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(), "save mapping: disk full");

  EXPECT_EQ(*Doubled(true), 14);
  ASSERT_FALSE(Doubled(false));
  EXPECT_EQ(Doubled(false).error().Message(), "double: no value");
}

}  // namespace
}  // namespace tarvel::base
