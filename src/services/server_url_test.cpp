/*
 * Table tests for NormalizeServerURL. Each success case pairs raw input with the exact canonical
 * string, and each failure case pairs it with the exact user-facing message, so a change to the
 * parser's wording or to the loopback rule shows up here.
 */
#include "services/server_url.h"

#include <gtest/gtest.h>

namespace tarvel::services {
namespace {

TEST(NormalizeServerURLTest, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"  example.com/  ", "https://example.com"},
      {"\ttarvel.example.org\n", "https://tarvel.example.org"},
      {"HTTPS://Files.Example.COM/", "https://Files.Example.COM"},
      {"https://example.com/tarvel///?x=1#frag", "https://example.com/tarvel"},
      {"example.com:8443", "https://example.com:8443"},
      {"https://example.com:443/", "https://example.com:443"},
      {"https://user:pw@example.com/", "https://user:pw@example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"HTTP://LocalHost", "http://LocalHost"},
      {"http://app.localhost/", "http://app.localhost"},
      {"http://127.0.0.2:9000/base/?q=1#frag", "http://127.0.0.2:9000/base"},
      {"http://127.255.255.254", "http://127.255.255.254"},
      {"http://[::1]:8443/", "http://[::1]:8443"},
      {"http://[::ffff:127.0.0.1]:80", "http://[::ffff:127.0.0.1]:80"},
      // Typed without a scheme: this machine is read as http, others as https.
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" 127.0.0.1:8080/tarvel/ ", "http://127.0.0.1:8080/tarvel"},
      {"localhost", "http://localhost"},
      {"LOCALHOST:3000", "http://LOCALHOST:3000"},
      {"dev.localhost:8080", "http://dev.localhost:8080"},
      {"[::1]:8443", "http://[::1]:8443"},
      {"127.1.2.3", "http://127.1.2.3"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"localhost.example.com:8080", "https://localhost.example.com:8080"},
      {"128.0.0.1:8080", "https://128.0.0.1:8080"},
      {"10.0.0.1", "https://10.0.0.1"},
      {"[::2]:8443", "https://[::2]:8443"},
  };
  for (const auto& [input, want] : cases) {
    auto got = NormalizeServerURL(input);
    // ASSERT stops the loop at the first failing input, and the message names that input together
    // with the parser's error.
    ASSERT_TRUE(got) << input << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << input;
  }
}

TEST(NormalizeServerURLTest, FailureMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "enter the Tarvel server address"},
      {" \t\r\n ", "enter the Tarvel server address"},
      {"https://exa mple.com",
       R"(invalid server address: parse "https://exa mple.com": invalid character " " in host name)"},
      {"example.com:abc",
       R"(invalid server address: parse "https://example.com:abc": invalid port ":abc" after host)"},
      {"ftp://example.com", R"(server address must be http or https, got "ftp")"},
      {"FTP://example.com", R"(server address must be http or https, got "ftp")"},
      {"file:///etc/passwd", R"(server address must be http or https, got "file")"},
      {"https://", "server address is missing a host"},
      {"https:///tarvel", "server address is missing a host"},
      {"http://example.com", "example.com must use https"},
      {"http://example.com:8080/tarvel", "example.com:8080 must use https"},
      {"http://localhost.example.com", "localhost.example.com must use https"},
      {"http://localhost./", "localhost. must use https"},
      {"http://0.0.0.0:80", "0.0.0.0:80 must use https"},
      {"http://10.0.0.1", "10.0.0.1 must use https"},
  };
  for (const auto& [input, want] : cases) {
    auto got = NormalizeServerURL(input);
    // The streamed text is only built when the assertion fails, that is when a result exists, so
    // dereferencing got there prints the unexpected normalized address.
    ASSERT_FALSE(got) << input << " gave " << *got;
    EXPECT_EQ(got.error().Message(), want) << input;
  }
}

}  // namespace
}  // namespace tarvel::services
