#include "testutil/streamed_answer.h"

#include <algorithm>
#include <memory>

namespace tarvel::testutil {
namespace {

constexpr size_t kPieceBytes = 64 * 1024;

// The byte at `offset` of the array text of `total` bytes.
char ArrayByte(uint64_t offset, uint64_t total) {
  if (offset == 0) return '[';
  if (offset + 1 == total) return ']';
  // Elements "0" separated by ","; a separator that would end up last is a
  // blank instead, so the text stays valid JSON.
  if ((offset - 1) % 2 == 0) return '0';
  return offset + 2 == total ? ' ' : ',';
}

}  // namespace

void StreamJsonArray(httplib::Response& res, uint64_t bytes, Framing framing) {
  auto piece = std::make_shared<std::string>();
  auto provide = [bytes, piece](size_t offset, httplib::DataSink& sink) {
    if (offset >= bytes) {
      sink.done();
      return true;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, bytes - offset));
    piece->resize(n);
    for (size_t i = 0; i < n; ++i) (*piece)[i] = ArrayByte(offset + i, bytes);
    // False once the client has gone: the server stops producing.
    return sink.write(piece->data(), n);
  };
  if (framing == Framing::kContentLength) {
    res.set_content_provider(static_cast<size_t>(bytes), "application/json",
                             [provide](size_t offset, size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
    return;
  }
  auto sent = std::make_shared<uint64_t>(0);
  res.set_chunked_content_provider("application/json",
                                   [provide, sent, bytes](size_t, httplib::DataSink& sink) {
                                     const uint64_t offset = *sent;
                                     *sent += std::min<uint64_t>(kPieceBytes, bytes - offset);
                                     return provide(static_cast<size_t>(offset), sink);
                                   });
}

std::string NestedJsonArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

}  // namespace tarvel::testutil
