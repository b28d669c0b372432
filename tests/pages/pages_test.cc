// The embedded pages against the files they were built from.
#include "pages/pages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quor::pages {
namespace {

// Pairs a source file name with the accessor that returns the embedded page by reference.
struct PageCase {
  const char* file;
  const Page& (*page)();
};

const PageCase kPages[] = {
    {"dashboard.html", dashboard_page},
    {"stage.html", demo_stage_page},
    {"console.html", demo_console_page},
};

std::string read_page_file(const std::string& name) {
  // The file is opened in binary mode so line endings are compared unchanged. A missing file reads
  // as empty, which the first test rejects.
  std::ifstream in(std::string(QUOR_PAGES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters, plus one for the
  // terminating NUL that EVP_EncodeBlock writes.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

// The text of every <tag>...</tag> element, in document order.
std::vector<std::string_view> inline_blocks(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> blocks;
  // Only bare tags without attributes match. Each search resumes at the closing tag, so blocks
  // cannot overlap, and an unclosed element ends the scan.
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const size_t start = at + open.size();
    const size_t end = html.find(close, start);
    if (end == std::string_view::npos) break;
    blocks.push_back(html.substr(start, end - start));
    at = end;
  }
  return blocks;
}

// Counts non-overlapping occurrences, since each search restarts past the previous match.
size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Builds the policy the page must carry: one quoted sha256 source per inline block, separated by
// spaces, or 'none' when a tag has no blocks.
std::string expected_policy(std::string_view html) {
  auto sources = [&](std::string_view tag) {
    std::string list;
    for (std::string_view block : inline_blocks(html, tag)) {
      if (!list.empty()) list += ' ';
      list += "'sha256-" + sha256_base64(block) + "'";
    }
    return list.empty() ? std::string("'none'") : list;
  };
  return "default-src 'self'; script-src " + sources("script") + "; style-src " + sources("style") +
         "; img-src 'self' data:; frame-ancestors 'self'";
}

TEST(Pages, BodiesAreTheFilesByteForByte) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.file);
    const std::string file = read_page_file(c.file);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(c.page().body, file);
    EXPECT_TRUE(c.page().body.starts_with("<!doctype html>"));
    // The same object, not a copy per call: every request serves the same bytes.
    EXPECT_EQ(&c.page(), &c.page());
  }
}

TEST(Pages, PolicyAllowsExactlyTheInlineScriptAndStyle) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.file);
    const std::string_view body = c.page().body;
    // Every script and style element is a bare tag, so each one is hashed.
    EXPECT_EQ(count(body, "<script"), count(body, "<script>"));
    EXPECT_EQ(count(body, "<style"), count(body, "<style>"));
    // Each page has exactly one inline script and one inline style.
    EXPECT_EQ(inline_blocks(body, "script").size(), 1u);
    EXPECT_EQ(inline_blocks(body, "style").size(), 1u);
    EXPECT_EQ(c.page().csp, expected_policy(body));
  }
}

// The page may load nothing from elsewhere: no scheme URL, no protocol-relative attribute in
// either quote style, no CSS url() and no @import.
TEST(Pages, NameNoOtherHost) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.file);
    const std::string_view body = c.page().body;
    EXPECT_EQ(body.find("://"), std::string_view::npos);
    EXPECT_EQ(body.find("=\"//"), std::string_view::npos);
    EXPECT_EQ(body.find("='//"), std::string_view::npos);
    EXPECT_EQ(body.find("url("), std::string_view::npos);
    EXPECT_EQ(body.find("@import"), std::string_view::npos);
  }
}

// Header order is fixed, so each header is checked by its position.
TEST(Pages, HeadersAreFixed) {
  const auto headers = page_headers(demo_console_page());
  EXPECT_EQ(headers[0].name, "Content-Type");
  EXPECT_EQ(headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(headers[1].name, "Content-Security-Policy");
  EXPECT_EQ(headers[1].value, demo_console_page().csp);
  EXPECT_EQ(headers[2].name, "X-Content-Type-Options");
  EXPECT_EQ(headers[2].value, "nosniff");
  EXPECT_EQ(headers[3].name, "Referrer-Policy");
  EXPECT_EQ(headers[3].value, "no-referrer");
}

}  // namespace
}  // namespace quor::pages
