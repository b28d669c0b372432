/*
 * Builds the text of a git diff for a newly added file, and shortens object ids to the fewest
 * leading digits no other stored object shares. ObjectAbbreviations::open maps every pack index of
 * an object folder and of its alternates, failing as a whole on any index it cannot read.
 * abbreviate then binary-searches each mapped index and scans the loose object folder named by the
 * id's first two digits. It lists each such folder only on first use and keeps the listing, so
 * loose objects written after that are not considered.
 */
#include "workspace/added_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

// git looks this far into a file for a NUL byte to call it binary.
constexpr size_t kBinaryProbeBytes = 8000;
// Ids are 20 raw bytes, written as 40 hex digits.
constexpr size_t kOidBytes = 20;
constexpr size_t kOidHex = 2 * kOidBytes;
// git reads alternates of alternates this deep.
constexpr int kMaxAlternateDepth = 5;

using RawOid = std::array<unsigned char, kOidBytes>;

// Accepts lowercase hex of exactly 40 digits; uppercase, other characters or another length give
// nullopt.
std::optional<RawOid> raw_oid(const std::string& hex) {
  if (hex.size() != kOidHex) return std::nullopt;
  RawOid raw{};
  for (size_t i = 0; i < kOidBytes; ++i) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    // Each byte comes from two digits: "a3" gives 10 << 4 | 3 = 0xa3.
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    raw[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return raw;
}

// Leading hex digits that `a` and `b` share.
size_t shared_digits(const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0; i < kOidBytes; ++i) {
    if (a[i] == b[i]) continue;
    // A differing byte still counts its high digit when that matches: bytes 0x3f and 0x31 at index
    // 2 give 4 + 1 = 5 shared digits.
    return 2 * i + ((a[i] >> 4) == (b[i] >> 4) ? 1 : 0);
  }
  return kOidHex;
}

uint32_t big_endian32(const unsigned char* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string added_file_diff(std::string_view name, std::string_view content, bool executable,
                            std::string_view blob_abbrev, const AddedFileStyle& style) {
  const std::string name_a = git_quoted("a/", name, style.quote_high);
  const std::string name_b = git_quoted("b/", name, style.quote_high);
  std::string diff = "diff --git " + name_a + " " + name_b + "\n";
  diff += executable ? "new file mode 100755\n" : "new file mode 100644\n";
  diff += "index " + std::string(style.null_digits, '0') + ".." + std::string(blob_abbrev) + "\n";
  if (content.empty()) return diff;
  const std::string_view head = content.substr(0, kBinaryProbeBytes);
  if (head.find('\0') != std::string_view::npos) {
    return diff + "Binary files /dev/null and " + name_b + " differ\n";
  }
  // git ends a file line with a tab when the name holds a space, so the name's end is plain.
  diff += "--- /dev/null\n+++ " + name_b + (name_b.find(' ') != std::string::npos ? "\t\n" : "\n");
  // Counts newlines, plus one for an unterminated last line: "a\nb" and "a\nb\n" both give 2. A
  // single line gets the short "+1" hunk header.
  const size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) +
                       (content.ends_with('\n') ? 0 : 1);
  diff += lines == 1 ? "@@ -0,0 +1 @@\n" : "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  diff.reserve(diff.size() + content.size() + lines + 32);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string_view::npos ? content.size() : end + 1;
    diff += '+';
    diff.append(content.substr(start, end - start));
    start = end;
  }
  // Each added line already carries its own newline, so the marker goes after one more newline
  // that ends the unterminated last line.
  if (!content.ends_with('\n')) diff += "\n\\ No newline at end of file\n";
  return diff;
}

// One pack index, mapped: its sorted object ids.
struct ObjectAbbreviations::Pack {
  // MAP_FAILED means nothing is mapped, so the destructor unmaps only a real mapping; `ids` points
  // into that mapping and is valid only while the Pack lives.
  void* map = MAP_FAILED;
  size_t length = 0;
  const unsigned char* ids = nullptr;
  size_t count = 0;
  ~Pack() {
    if (map != MAP_FAILED) ::munmap(map, length);
  }
};

ObjectAbbreviations::ObjectAbbreviations() = default;
ObjectAbbreviations::~ObjectAbbreviations() = default;
ObjectAbbreviations::ObjectAbbreviations(ObjectAbbreviations&&) noexcept = default;
ObjectAbbreviations& ObjectAbbreviations::operator=(ObjectAbbreviations&&) noexcept = default;

// Walks the folder and its alternates depth first; `seen` skips a folder reached twice, which also
// stops cycles. An index that cannot be mapped, has the wrong magic or version, or is too short
// for its count makes the whole open fail, while one that cannot be opened is skipped.
std::optional<ObjectAbbreviations> ObjectAbbreviations::open(const std::string& objects) {
  ObjectAbbreviations store;
  std::vector<std::pair<std::string, int>> pending = {{objects, 0}};
  std::set<std::string> seen;
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(dir).second) continue;
    store.object_dirs_.push_back(dir);
    // Pack indexes with their packs: git uses no index whose pack is missing.
    const std::string pack_dir = join_path(dir, "pack");
    if (DIR* listing = ::opendir(pack_dir.c_str())) {
      std::vector<std::string> indexes;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view file = entry->d_name;
        if (file.starts_with("pack-") && file.ends_with(".idx")) indexes.emplace_back(file);
      }
      ::closedir(listing);
      for (const std::string& file : indexes) {
        const std::string base = join_path(pack_dir, file.substr(0, file.size() - 4));
        if (!exists(base + ".pack")) continue;
        const int fd = ::open((base + ".idx").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        auto pack = std::make_unique<Pack>();
        // The header is a 4-byte magic, a 4-byte version and 256 four-byte fan-out counts; the
        // last count is the total number of ids.
        constexpr size_t kHeader = 8 + 256 * 4;
        if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kHeader) {
          pack->length = static_cast<size_t>(st.st_size);
          pack->map = ::mmap(nullptr, pack->length, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        ::close(fd);
        if (pack->map == MAP_FAILED) return std::nullopt;
        const auto* bytes = static_cast<const unsigned char*>(pack->map);
        if (std::memcmp(bytes, "\377tOc", 4) != 0 || big_endian32(bytes + 4) != 2) {
          return std::nullopt;
        }
        pack->count = big_endian32(bytes + 8 + 255 * 4);
        // The ids must lie inside the mapping before `ids` points at them.
        if (kHeader + pack->count * kOidBytes > pack->length) return std::nullopt;
        pack->ids = bytes + kHeader;
        store.packs_.push_back(std::move(pack));
      }
    }
    std::ifstream alternates(join_path(dir, "info/alternates"));
    std::string line;
    while (std::getline(alternates, line)) {
      if (line.empty() || line.starts_with('#')) continue;
      // A quoted path, or a chain deeper than git follows: not told here.
      if (line.starts_with('"') || depth + 1 > kMaxAlternateDepth) return std::nullopt;
      // An alternate that is not absolute is taken relative to the folder whose alternates file
      // names it.
      pending.emplace_back(line.starts_with('/') ? line : join_path(dir, line), depth + 1);
    }
  }
  return store;
}

// An id that does not parse is returned cut to `minimum` digits, unchecked. `consider` ignores an
// exact match (40 shared digits), so the object itself never lengthens its abbreviation.
std::string ObjectAbbreviations::abbreviate(const std::string& hex, size_t minimum) {
  const auto raw = raw_oid(hex);
  if (!raw) return hex.substr(0, minimum);
  size_t shared = 0;  // most leading digits shared with another object
  const auto consider = [&](const unsigned char* other) {
    const size_t digits = shared_digits(raw->data(), other);
    if (digits < kOidHex) shared = std::max(shared, digits);
  };
  for (const auto& pack : packs_) {
    const unsigned char* first = pack->ids;
    size_t low = 0;
    size_t high = pack->count;
    // Lower bound: `low` ends at the first id not less than the one sought.
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (std::memcmp(first + mid * kOidBytes, raw->data(), kOidBytes) < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    // The neighbours in sorted order share the most digits; the object itself shares all.
    if (low > 0) consider(first + (low - 1) * kOidBytes);
    if (low < pack->count) consider(first + low * kOidBytes);
    // When the id is at `low`, its neighbours are `low - 1` and `low + 1`; when it is absent, they
    // are `low - 1` and `low`.
    if (low + 1 < pack->count) consider(first + (low + 1) * kOidBytes);
  }
  const std::string folder = hex.substr(0, 2);
  auto [names, fresh] = loose_.try_emplace(folder);
  if (fresh) {
    for (const std::string& dir : object_dirs_) {
      DIR* listing = ::opendir(join_path(dir, folder).c_str());
      if (!listing) continue;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view file = entry->d_name;
        // Loose object files are named by the remaining 38 digits.
        if (file.size() == kOidHex - 2) names->second.emplace_back(file);
      }
      ::closedir(listing);
    }
    std::sort(names->second.begin(), names->second.end());
  }
  for (const std::string& name : names->second) {
    if (const auto other = raw_oid(folder + name)) consider(other->data());
  }
  // One digit more than the most shared, at least `minimum`, at most 40: shared 6 with minimum 7
  // gives 7 digits, shared 9 gives 10.
  return hex.substr(0, std::min(kOidHex, std::max(minimum, shared + 1)));
}

}  // namespace quor::workspace
