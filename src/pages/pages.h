#pragma once

#include <array>
#include <string_view>

// The operator dashboard and the two demonstration pages, built into the executable.
//
// Each page is a complete HTML document with its style sheet and script inline, embedded at build
// time from pages/*.html (cmake/embed_pages.cmake). Its Content-Security-Policy allows exactly the
// page's own inline blocks by their SHA-256 hashes, computed from the same bytes at the same time,
// so body and headers are fixed: every request gets the same bytes and the same headers.
//
// The accessors return references to objects that live for the whole process; they take no lock
// and cannot fail.
namespace quor::pages {

struct Page {
  std::string_view body;  // the document, byte for byte as in pages/
  std::string_view csp;   // the Content-Security-Policy header value
};

// GET /
const Page& dashboard_page();
// GET /demo/stage
const Page& demo_stage_page();
// GET /demo/console
const Page& demo_console_page();

struct Header {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::string_view kContentType = "text/html; charset=utf-8";

// Every header a page is served with, in a fixed order.
inline std::array<Header, 4> page_headers(const Page& page) {
  return {{{"Content-Type", kContentType},
           {"Content-Security-Policy", page.csp},
           {"X-Content-Type-Options", "nosniff"},
           {"Referrer-Policy", "no-referrer"}}};
}

}  // namespace quor::pages
