/*
 * Streams an upload of 1 GiB plus 200 MiB and requires resident memory to grow by under 48 MiB.
 */
#include "devserver/stream_fixture.h"

namespace tarvel::devserver {
namespace {

using testing::StreamTest;

TEST_F(StreamTest, AnUploadBeyondOneGiBStreamsThroughWithFlatMemory) {
  ExpectFlat(UploadLarge((1ll << 30) + (200ll << 20)), 48ll << 20);
}

}  // namespace
}  // namespace tarvel::devserver
