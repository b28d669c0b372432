#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A file git does not track shown as wholly added, written here rather than by a git process
// per file: the bytes "git diff --no-index -- /dev/null <name>" prints for it under the
// settings that git reads, for the cases where those settings and the file's attributes leave
// its content as it is on disk. The watch uses it for a burst of new files; whatever this
// cannot show the same way is left to git.
namespace quor::workspace {

// What the diff's text depends on besides the file.
struct AddedFileStyle {
  bool quote_high = true;   // core.quotePath: quote names holding bytes that are not ASCII
  size_t null_digits = 7;   // hex digits of the all-zero object id in the "index" line
};

// The diff of a new regular file `name` (relative, bytes as on disk) holding `content`:
// "new file mode 100755" when `executable` (the owner may execute it), else 100644; the index
// line names the blob by `blob_abbrev`; "Binary files ... differ" when a NUL byte is among the
// first 8,000; otherwise one hunk of every line added, "\ No newline at end of file" after a
// last line without one. An empty file shows only its header lines.
std::string added_file_diff(std::string_view name, std::string_view content, bool executable,
                            std::string_view blob_abbrev, const AddedFileStyle& style);

// The abbreviations git gives object ids in one repository: at least the shortest length in
// use, longer while an object of the store shares that many leading hex digits (git makes an
// abbreviation name one object only). Reads the store's pack indexes (version 2, mapped) and
// loose object folders, and those of its alternates; each loose folder is listed once.
class ObjectAbbreviations {
 public:
  // `objects`: the object store's folder (absolute). Nothing when a pack index cannot be read
  // as version 2, or the alternates cannot be followed: the abbreviations could not be told.
  static std::optional<ObjectAbbreviations> open(const std::string& objects);
  ~ObjectAbbreviations();
  ObjectAbbreviations(ObjectAbbreviations&&) noexcept;
  ObjectAbbreviations& operator=(ObjectAbbreviations&&) noexcept;

  // `hex` (40 lower-case hex digits) cut to `minimum` digits, or to one more than the longest
  // run of leading digits it shares with another object of the store, when that is longer.
  std::string abbreviate(const std::string& hex, size_t minimum);

 private:
  struct Pack;
  ObjectAbbreviations();
  std::vector<std::unique_ptr<Pack>> packs_;
  std::vector<std::string> object_dirs_;
  // Loose object names (38 hex digits) by folder, sorted; listed at first need.
  std::map<std::string, std::vector<std::string>> loose_;
};

}  // namespace quor::workspace
