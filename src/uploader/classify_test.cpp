/*
 * Table tests pinning the order of classify's rules, its exact code matching and errorCode's
 * result for each case. They also cover the redaction of the source root and the integer values of
 * the first eight outcomes. Wrapped cases check that the login sentinel and the APIError payload
 * are still found through base::Wrap.
 */
#include "uploader/classify.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/session.h"
#include "base/context.h"
#include "platform/regular_file.h"
#include "remoteapi/errors.h"

namespace tarvel::uploader {
namespace {

// Wraps a status, code and message as an APIError payload inside a base::Error; the message
// defaults to "m".
base::Error API(int status, std::string code, std::string message = "m") {
  return remoteapi::APIError{status, std::move(code), std::move(message)}.ToError();
}

TEST(ClassifyTest, Table) {
  struct Case {
    std::string name;
    base::Error err;
    Outcome want;
    std::string code;
  };
  // Cases follow classify's order: the login sentinel, then 401 whatever the code, then codes by
  // exact match, then the retry default. Statuses such as 500 or 503 paired with mapped codes show
  // that the code wins over the status. Codes differing only in case or by a trailing space fall
  // through to retry. Non-API errors expect errorCode to return "".
  const Case cases[] = {
      {"login required", base::Error(auth::kErrLoginRequired), OutcomeAuthRequired, ""},
      {"login required wrapped",
       base::Wrap(base::Wrap(base::Error(auth::kErrLoginRequired), "refresh"), "token"),
       OutcomeAuthRequired, ""},
      {"401 unauthorized", API(401, "ERR_UNAUTHORIZED"), OutcomeAuthRequired, "ERR_UNAUTHORIZED"},
      {"401 unknown", API(401, "ERR_UNKNOWN", ""), OutcomeAuthRequired, "ERR_UNKNOWN"},
      // The status rule comes before the code rules.
      {"401 invalid input", API(401, "ERR_INVALID_INPUT"), OutcomeAuthRequired,
       "ERR_INVALID_INPUT"},
      {"401 wrapped", base::Wrap(API(401, ""), "upload"), OutcomeAuthRequired, ""},
      {"400 invalid input", API(400, "ERR_INVALID_INPUT"), OutcomePermanent, "ERR_INVALID_INPUT"},
      {"500 invalid input", API(500, "ERR_INVALID_INPUT"), OutcomePermanent, "ERR_INVALID_INPUT"},
      {"403 device revoked", API(403, "ERR_DEVICE_REVOKED"), OutcomeAuthRequired,
       "ERR_DEVICE_REVOKED"},
      {"409 device revoked wrapped", base::Wrap(API(409, "ERR_DEVICE_REVOKED"), "x"),
       OutcomeAuthRequired, "ERR_DEVICE_REVOKED"},
      {"404 item not found", API(404, "ERR_ITEM_NOT_FOUND"), OutcomeTargetGone,
       "ERR_ITEM_NOT_FOUND"},
      {"409 mapping disabled", API(409, "ERR_MAPPING_DISABLED"), OutcomeTargetGone,
       "ERR_MAPPING_DISABLED"},
      {"404 directory not found", API(404, "ERR_DIRECTORY_NOT_FOUND"), OutcomeTargetGone,
       "ERR_DIRECTORY_NOT_FOUND"},
      {"503 directory not found", API(503, "ERR_DIRECTORY_NOT_FOUND"), OutcomeTargetGone,
       "ERR_DIRECTORY_NOT_FOUND"},
      {"415 file type", API(415, "ERR_FILE_TYPE_NOT_SUPPORTED"), OutcomePermanent,
       "ERR_FILE_TYPE_NOT_SUPPORTED"},
      {"code case differs", API(400, "err_invalid_input"), OutcomeRetry, "err_invalid_input"},
      {"code with space", API(404, "ERR_ITEM_NOT_FOUND "), OutcomeRetry, "ERR_ITEM_NOT_FOUND "},
      {"500 unknown", API(500, "ERR_UNKNOWN", ""), OutcomeRetry, "ERR_UNKNOWN"},
      {"400 empty code", API(400, ""), OutcomeRetry, ""},
      {"403 other code", API(403, "ERR_DEVICE_MISMATCH"), OutcomeRetry, "ERR_DEVICE_MISMATCH"},
      {"503 internal", API(503, "ERR_INTERNAL"), OutcomeRetry, "ERR_INTERNAL"},
      {"429", API(429, "ERR_RATE_LIMITED"), OutcomeRetry, "ERR_RATE_LIMITED"},
      {"canceled", base::Error(base::kErrCanceled), OutcomeRetry, ""},
      {"deadline", base::Wrap(base::Error(base::kErrDeadlineExceeded), "upload"), OutcomeRetry, ""},
      {"network", base::Error("http: connection reset by peer"), OutcomeRetry, ""},
      {"undecodable reply", base::Error("remoteapi: decode upload result: syntax error"),
       OutcomeRetry, ""},
      {"source read", platform::MakeFileError("read", "/src/a.txt", 5), OutcomeRetry, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OutcomeName in the failure text shows which outcome was actually returned.
    EXPECT_EQ(classify(c.err), c.want) << OutcomeName(classify(c.err));
    // errorCode reads the payload only, so wrapped API errors still yield their code.
    EXPECT_EQ(errorCode(c.err), c.code);
  }
}

TEST(RedactSourceRootTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string root;
    std::string want;
  };
  // Covers repeats, absence, an empty root, a root filling the whole text, back-to-back roots and
  // case-sensitive matching.
  const Case cases[] = {
      {"one occurrence", "open /home/u/Docs/a.txt: Permission denied", "/home/u/Docs",
       "open <source>/a.txt: Permission denied"},
      {"every occurrence", "rename /s/a to /s/b: busy", "/s",
       "rename <source>/a to <source>/b: busy"},
      {"not present", "remoteapi: 503 ERR_INTERNAL: down", "/home/u/Docs",
       "remoteapi: 503 ERR_INTERNAL: down"},
      {"empty root keeps text", "open /home/u/Docs/a.txt: x", "", "open /home/u/Docs/a.txt: x"},
      {"whole text", "/data/src", "/data/src", "<source>"},
      {"adjacent", "/r/r", "/r", "<source><source>"},
      {"case differs is not the root", "open /HOME/u: x", "/home/u", "open /HOME/u: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain error built from the text, so Message() is exactly c.text.
    EXPECT_EQ(redactSourceRoot(base::Error(c.text), c.root), c.want);
  }
}

TEST(RedactSourceRootTest, UsesTheWholeWrappedText) {
  // The wrap prefix "upload: " is part of Message(), and the root inside the file error's path is
  // still replaced.
  base::Error err = base::Wrap(platform::MakeFileError("open", "/srv/in/x.pdf", 2), "upload");
  EXPECT_EQ(redactSourceRoot(err, "/srv/in"),
            "upload: open <source>/x.pdf: No such file or directory");
}

// Pins each enumerator's integer, so reordering or renumbering the enum fails here.
TEST(OutcomeTest, ValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(OutcomeUploaded), 0);
  EXPECT_EQ(static_cast<int>(OutcomeRetry), 1);
  EXPECT_EQ(static_cast<int>(OutcomePermanent), 2);
  EXPECT_EQ(static_cast<int>(OutcomeStale), 3);
  EXPECT_EQ(static_cast<int>(OutcomeAuthRequired), 4);
  EXPECT_EQ(static_cast<int>(OutcomeTargetGone), 5);
  EXPECT_EQ(static_cast<int>(OutcomeSourceGone), 6);
  EXPECT_EQ(static_cast<int>(OutcomeCanceled), 7);
}

}  // namespace
}  // namespace tarvel::uploader
