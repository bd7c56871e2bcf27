/*
 * Checks how error answers decode, how APIError prints and travels inside base::Error, and which
 * errors count as token rejections. Each table case runs one input through the function and labels
 * any failure with the case's name or message.
 */
#include "remoteapi/errors.h"

#include <gtest/gtest.h>

namespace tarvel::remoteapi {
namespace {

TEST(DecodeAPIErrorTest, CodeAndMessageFromTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // Ignored members such as x and text after the object do not matter, and absent or null members
  // give empty strings. Only a body that fails to parse, is not an object, or has a non-string
  // code or message falls back to ERR_UNKNOWN with an empty message.
  const Case cases[] = {
      {"json", 404, R"({"code":"ERR_ITEM_NOT_FOUND","message":"folder is gone","x":1})",
       "ERR_ITEM_NOT_FOUND", "folder is gone"},
      {"trailing text after the object", 409, R"({"code":"ERR_X","message":"m"} trailing)", "ERR_X",
       "m"},
      {"no code member", 400, R"({"message":"bad"})", "", "bad"},
      {"null members", 400, R"({"code":null,"message":null})", "", ""},
      {"empty code kept", 401, R"({"code":"","message":""})", "", ""},
      {"html", 500, "<html><body>Internal error</body></html>", "ERR_UNKNOWN", ""},
      {"empty body", 502, "", "ERR_UNKNOWN", ""},
      {"code of the wrong type", 400, R"({"code":5,"message":"m"})", "ERR_UNKNOWN", ""},
      {"array", 400, R"(["ERR_X"])", "ERR_UNKNOWN", ""},
      {"truncated json", 400, R"({"code":"ERR_X")", "ERR_UNKNOWN", ""},
  };
  for (const Case& c : cases) {
    base::HttpResponse res{.status = c.status, .body = c.body};
    APIError api = decodeAPIError(res);
    EXPECT_EQ(api.Status, c.status) << c.name;
    EXPECT_EQ(api.Code, c.code) << c.name;
    EXPECT_EQ(api.Message, c.message) << c.name;
  }
}

TEST(APIErrorTest, TextAndTypedPayloadThroughWraps) {
  APIError api{.Status = 500, .Code = "ERR_UNKNOWN", .Message = ""};
  EXPECT_EQ(api.Text(), "remoteapi: 500 ERR_UNKNOWN: ");

  base::Error wrapped =
      base::Wrap(APIError{404, "ERR_ITEM_NOT_FOUND", "no such folder"}.ToError(), "list folders");
  // Wrap prefixes its context and a colon, yet base::As still finds the typed payload underneath.
  EXPECT_EQ(wrapped.Message(), "list folders: remoteapi: 404 ERR_ITEM_NOT_FOUND: no such folder");
  const APIError* found = base::As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 404);
  EXPECT_EQ(found->Code, "ERR_ITEM_NOT_FOUND");
  EXPECT_EQ(found->Message, "no such folder");
  EXPECT_EQ(base::As<APIError>(base::Error("plain")), nullptr);
}

TEST(APIErrorTest, OnlyA401WithExactlyErrUnauthorizedIsATokenRejection) {
  struct Case {
    base::Error err;
    bool rejected;
  };
  // The last case has the exact text of a rejection but no APIError payload. So only the typed
  // payload counts, matched on status 401 and case-sensitively on the code.
  const Case cases[] = {
      {APIError{401, "ERR_UNAUTHORIZED", "expired"}.ToError(), true},
      {base::Wrap(APIError{401, "ERR_UNAUTHORIZED", ""}.ToError(), "op"), true},
      {APIError{401, "ERR_DEVICE_REVOKED", ""}.ToError(), false},
      {APIError{401, "ERR_UNKNOWN", ""}.ToError(), false},
      {APIError{401, "err_unauthorized", ""}.ToError(), false},
      {APIError{403, "ERR_UNAUTHORIZED", ""}.ToError(), false},
      {base::Error("remoteapi: 401 ERR_UNAUTHORIZED: "), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTokenRejected(c.err), c.rejected) << c.err.Message();
}

}  // namespace
}  // namespace tarvel::remoteapi
