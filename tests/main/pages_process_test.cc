// The three pages through the real binary: the stored bytes with fixed headers, every time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/gateway_process.h"
#include "support/http_client.h"
#include "util/base64.h"

namespace quor::test_support {
namespace {

// Reads the whole file in binary mode so the comparison with the response body is byte for byte; a
// missing file yields an empty string, which the caller's non-empty assertion catches.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each served path paired with the file under QUOR_PAGES_DIR whose bytes it must return.
const struct {
  const char* path;
  const char* file;
} kPages[] = {
    {"/", "dashboard.html"},
    {"/demo/stage", "stage.html"},
    {"/demo/console", "console.html"},
};

// Starts the gateway binary on a free port with no credentials, then for each page checks status,
// security headers and body, and requires repeated responses to carry identical headers.
TEST(PagesProcess, EachPageIsItsFileWithFixedHeadersEveryTime) {
  const uint16_t port = free_port();
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"PORT", std::to_string(port)}});
  ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
  for (const auto& page : kPages) {
    SCOPED_TRACE(page.path);
    const std::string expected = file_text(std::string(QUOR_PAGES_DIR) + "/" + page.file);
    ASSERT_FALSE(expected.empty());
    std::optional<ClientResponse> first;
    // Two fetches show the response is stable: the first is kept in first and the second is
    // compared to it header by header.
    for (int i = 0; i < 2; ++i) {
      auto got = fetch(port, "GET", page.path);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(got->header("x-content-type-options"), "nosniff");
      EXPECT_EQ(got->header("referrer-policy"), "no-referrer");
      const std::string csp = got->header("content-security-policy").value_or("");
      EXPECT_TRUE(csp.starts_with("default-src 'self';")) << csp;
      EXPECT_NE(csp.find("frame-ancestors 'self'"), std::string::npos) << csp;
      EXPECT_EQ(got->body, expected);
      if (first) {
        EXPECT_EQ(got->headers, first->headers);
      } else {
        first = got;
      }
    }
    // HEAD must answer 200 with an empty body but the same content-security-policy as GET; first
    // is already set because the loop above ran.
    auto head = fetch(port, "HEAD", page.path);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->header("content-security-policy"), first->header("content-security-policy"));
    // Any other method is refused with 405 and an Allow header naming GET and HEAD.
    auto post = fetch(port, "POST", page.path);
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), "GET, HEAD");
  }
}

// With a gateway user and password set, each page answers 401 with a Basic challenge when no
// credentials are sent, and 200 once the Authorization header carries the base64 of "ops:s3cret".
TEST(PagesProcess, PagesAreGuardedByBasicAuthentication) {
  const uint16_t port = free_port();
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"PORT", std::to_string(port)},
                     {"QUOR_GATEWAY_USER", "ops"},
                     {"QUOR_GATEWAY_PASSWORD", "s3cret"}});
  ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
  for (const auto& page : kPages) {
    auto denied = fetch(port, "GET", page.path);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->status, 401) << page.path;
    EXPECT_EQ(denied->header("www-authenticate"), R"(Basic realm="Quor MVP")");
    auto allowed = fetch(port, "GET", page.path,
                         {"Authorization: Basic " + util::base64_encode("ops:s3cret")});
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->status, 200) << page.path;
  }
}

}  // namespace
}  // namespace quor::test_support
