/*
 * Scans a batch's paths in order and returns the trimmed text of the first canary file, checking
 * its name, the folder bounds, the file kind and the content before accepting one.
 */
#include "watch/canary.h"

#include "util/env.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "workspace/files.h"
#include "workspace/paths.h"

namespace quor::watch {

std::optional<std::string> find_canary(const std::vector<std::string>& paths,
                                       const workspace::FolderBounds& bounds) {
  for (const std::string& path : paths) {
    const std::string_view name = workspace::final_component(path);
    // A path whose name is not a canary's is dropped before any stat or read.
    if (!name.starts_with(kCanaryPrefix) || !util::is_valid_utf8(name)) continue;
    if (!bounds.holds(path)) continue;  // a link out of the watched folder is not read
    const auto info = workspace::stat_path(path);
    if (!info || info->kind != workspace::FileKind::kRegular) continue;
    const auto text = util::read_utf8_file(path);
    if (!text) continue;
    const std::string_view id = util::trim_unicode(*text);
    // A blank canary is passed over, and the scan goes on to the next path.
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

}  // namespace quor::watch
