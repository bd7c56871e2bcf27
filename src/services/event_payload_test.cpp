#include <gtest/gtest.h>

#include "services/auth_state.h"
#include "services/update_progress.h"

namespace tarvel::services {
namespace {

// The front end reads these payloads by member name; the order is fixed too.
TEST(EventPayloadTest, MembersInTheirOrder) {
  EXPECT_EQ(ToJson(AuthState{"logged_out", "https://tarvel.example.com", "cannot reach it"}).dump(),
            R"({"state":"logged_out","serverUrl":"https://tarvel.example.com",)"
            R"("detail":"cannot reach it"})");
  EXPECT_EQ(ToJson(AuthState{}).dump(), R"({"state":"","serverUrl":"","detail":""})");
  EXPECT_EQ(ToJson(UpdateProgress{"0.2.0", 42, false}).dump(),
            R"({"version":"0.2.0","percent":42,"failed":false})");
  EXPECT_EQ(ToJson(UpdateProgress{"0.2.0", 100, true}).dump(),
            R"({"version":"0.2.0","percent":100,"failed":true})");
}

}  // namespace
}  // namespace tarvel::services
