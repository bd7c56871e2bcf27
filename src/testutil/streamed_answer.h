#ifndef TARVEL_TESTUTIL_STREAMED_ANSWER_H_
#define TARVEL_TESTUTIL_STREAMED_ANSWER_H_

// Large answers for tests of a client's limits, produced piece by piece so
// that the test server never holds them in memory.

#include <httplib.h>

#include <cstdint>
#include <string>

namespace tarvel::testutil {

enum class Framing {
  kContentLength,  // the size announced up front
  kChunked,        // chunked, the size never announced
};

// Answers with `bytes` bytes of one JSON array ("[0,0,...,0]", valid JSON when
// complete). A client that stops reading ends the stream early.
void StreamJsonArray(httplib::Response& res, uint64_t bytes, Framing framing);

// `depth` arrays nested inside each other: "[[[...]]]".
std::string NestedJsonArrays(int depth);

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_STREAMED_ANSWER_H_
