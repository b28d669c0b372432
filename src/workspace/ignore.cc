/*
 * Decides by a path's bytes alone whether the workspace leaves a file or folder alone, with no
 * file-system access. The fixed lists below feed is_ignored_workspace_path, which splits the path
 * with path_components and final_component and tests, in order, each component against the ignored
 * names and the ".venv" prefix, the whole path against the endings, then the final name as a
 * temporary save and by its extension. ignored_component_patterns turns the same names into
 * .gitignore patterns, so a git listing skips the folders this test would drop anyway.
 */
#include "workspace/ignore.h"

#include <array>

#include "util/utf8.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

// Compared whole and case-sensitively by one_of; ignored_component_patterns copies this list as it
// stands, so a name added here also keeps git listings out of that folder.
constexpr std::array<std::string_view, 11> kIgnoredNames = {
    ".git",   ".quor",  ".cursor", ".quor-zolt", "__pycache__",   "node_modules",
    "vendor", "target", "dist",    "legacy",     ".quor-gateway",
};
// Matched as the start of a component, so ".venv", ".venv3" and ".venv-tools" are all ignored;
// handed to git as ".venv*".
constexpr std::string_view kIgnoredNamePrefix = ".venv";
// Tested against the whole path rather than the final name, so "x.db" and "a/b.lock" match, and
// ".DS_Store" matches the bare name as well as "foo.DS_Store".
constexpr std::array<std::string_view, 5> kIgnoredEndings = {".sqlite", ".lock", ".log", ".db",
                                                             ".DS_Store"};
// Compared exactly with the text after the final component's last dot, so "PNG" and "png.bak" do
// not match.
constexpr std::array<std::string_view, 8> kIgnoredExtensions = {"png",  "jpg", "jpeg", "gif",
                                                                "webp", "pdf", "woff", "woff2"};

template <size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (text == item) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Traced on "main.go.tmp.4021.1f3a": the marker is found at 7, rest is "4021.1f3a", digits "4021",
// hex "1f3a", so true. Only the first ".tmp." counts: in "a.tmp.b.tmp.1.f" the digits would be
// "b", so false.
bool is_tmp_save_name(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp.";
  const size_t at = name.find(kMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = name.substr(at + kMarker.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = rest.substr(0, dot);
  const std::string_view hex = rest.substr(dot + 1);
  // Exactly one dot may follow the marker: "x.tmp.1.ab.cd" fails here, because hex would be
  // "ab.cd".
  if (digits.empty() || hex.empty() || hex.find('.') != std::string_view::npos) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  for (char c : hex) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::vector<std::string> ignored_component_patterns() {
  std::vector<std::string> patterns(kIgnoredNames.begin(), kIgnoredNames.end());
  patterns.push_back(std::string(kIgnoredNamePrefix) + "*");
  return patterns;
}

bool is_ignored_workspace_path(std::string_view path) {
  // A component that is not valid UTF-8 is never ignored by name, even one that begins with
  // ".venv" followed by a stray byte.
  for (std::string_view component : path_components(path)) {
    if (!util::is_valid_utf8(component)) continue;
    if (one_of(component, kIgnoredNames) || component.starts_with(kIgnoredNamePrefix)) {
      return true;
    }
  }
  // The endings are ASCII, so testing the raw bytes gives what testing the text with
  // replacement characters would.
  for (std::string_view ending : kIgnoredEndings) {
    if (path.ends_with(ending)) return true;
  }
  // final_component gives empty for ".." or a path without components; rfind then finds no dot and
  // the path is kept.
  const std::string_view name = final_component(path);
  if (util::is_valid_utf8(name) && is_tmp_save_name(name)) return true;
  const size_t dot = name.rfind('.');
  // ".png" has its only dot at 0 and so no extension, while "a.png" has its dot at 1 and the
  // extension "png".
  if (dot == std::string_view::npos || dot == 0) return false;  // no extension
  // Only the extension needs to be text: "\xff.png" is an image too.
  return one_of(name.substr(dot + 1), kIgnoredExtensions);
}

}  // namespace quor::workspace
