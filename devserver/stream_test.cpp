/*
 * Streams a 200 MiB upload and requires resident memory to grow by less than 48 MiB.
 */
#include "devserver/stream_fixture.h"

namespace tarvel::devserver {
namespace {

using testing::StreamTest;

TEST_F(StreamTest, A200MiBUploadStreamsThroughWithFlatMemory) {
  ExpectFlat(UploadLarge(200ll << 20), 48ll << 20);
}

}  // namespace
}  // namespace tarvel::devserver
