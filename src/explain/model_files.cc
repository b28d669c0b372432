/*
 * Resolves where model files live, checks the hub address, and downloads one repository file into
 * the cache, once. fetch_model_file checks the names and maps the repository to a folder. It
 * returns a file that is already a regular file at once. Otherwise it coordinates through an
 * exclusive flock on "{target}.partial": a process that finds that file waits for the lock and
 * reuses a finished result. The open_sink callback opens, locks and truncates the file and hands
 * its descriptor to stream_get, while the Partial guard keeps the descriptor, and so the lock,
 * through the prefix check, fsync and rename until return.
 */
#include "explain/model_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "explain/text_join.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/unicode.h"

namespace quor::explain {
namespace {

namespace fs = std::filesystem;

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // Because stat follows links, a link to a regular file counts; a missing path or a folder gives
  // false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // links followed
}

// Segments split at "/"; refused when one is empty, "." or "..".
std::optional<std::vector<std::string_view>> safe_segments(std::string_view text) {
  // Views into text, valid while text is. Example: "org/model" gives two segments, while "",
  // "a//b", "a/" and "./a" are refused.
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    const size_t slash = text.find('/', pos);
    const std::string_view segment =
        text.substr(pos, slash == std::string_view::npos ? text.npos : slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    out.push_back(segment);
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

std::string encoded_path(const std::vector<std::string_view>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    // Each segment is percent-encoded on its own, with literal slashes kept between them.
    out += util::percent_encode(segments[i]);
  }
  return out;
}

// Owns the temporary file's descriptor; closing releases the lock.
struct Partial {
  // -1 means no descriptor. The destructor closes it on every return path of fetch_model_file.
  int fd = -1;
  ~Partial() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string resolve_cache_dir(const std::optional<std::string>& explain_cache,
                              const std::optional<std::string>& home,
                              const std::optional<std::string>& userprofile) {
  if (explain_cache && !util::is_blank(*explain_cache)) return *explain_cache;
  // A blank cache setting counts as unset. HOME wins even when empty, and an empty base gives
  // ".quor-zolt/models" relative to the working folder.
  const std::string base = home ? *home : userprofile ? *userprofile : std::string(".");
  return (fs::path(base) / ".quor-zolt" / "models").string();
}

std::expected<std::string, std::string> validate_hub(std::string_view hub) {
  std::string base(hub);
  while (base.ends_with('/')) base.pop_back();
  // The trailing slashes are already stripped, so the check sees exactly one.
  if (base.empty() || !is_allowed_start_url(base + "/")) {
    return std::unexpected(
        "QUOR_EXPLAIN_HUB must be an https:// address (http:// only on a loopback host)");
  }
  return base;
}

std::string rename_error(int error) { return join_text("rename: ", std::strerror(error)); }

std::expected<std::string, std::string> fetch_model_file(const ModelFileRequest& request) {
  const auto repo_segments = safe_segments(request.repo);
  const auto file_segments = safe_segments(request.file);
  if (!repo_segments || !file_segments) {
    return std::unexpected(join_text("refused model name ", request.repo, " / ", request.file,
                                     ": empty, \".\" and \"..\" path segments are not allowed"));
  }
  // Example: "org/model" becomes "org--model".
  std::string dashed;  // the repository folder: "/" becomes "--"
  for (char c : request.repo) {
    if (c == '/') {
      dashed += "--";
    } else {
      dashed += c;
    }
  }
  const fs::path target_path = fs::path(request.cache_dir) / dashed / request.file;
  const std::string target = target_path.string();
  const std::string partial = target + ".partial";

  // A finished file is returned without taking any lock.
  if (is_regular_file(target)) return target;

  std::error_code ec;
  fs::create_directories(target_path.parent_path(), ec);
  if (ec) return std::unexpected("cache dir: " + ec.message());

  util::log_line(std::string("fetching ") + request.file.c_str() + " from " + request.repo.c_str() +
                 " (one time, then cached)");

  Partial held;
  // Another process may be downloading into the same temporary file: wait for its lock, then
  // use its result when it completed.
  held.fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
  if (held.fd >= 0) {
    while (::flock(held.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (is_regular_file(target)) return target;
  }

  bool already_there = false;
  // Called through stream_get. already_there marks a target that appeared while waiting on a newly
  // created lock, so its "present" failure turns into success below.
  const OpenSink open_sink = [&]() -> std::expected<int, std::string> {
    if (held.fd < 0) {
      held.fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (held.fd < 0) return std::unexpected(join_text("create: ", std::strerror(errno)));
      while (::flock(held.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (is_regular_file(target)) {
        already_there = true;
        return std::unexpected("present");
      }
    }
    // Begin again from nothing, whatever an earlier attempt left.
    if (::ftruncate(held.fd, 0) != 0 || ::lseek(held.fd, 0, SEEK_SET) != 0) {
      return std::unexpected(join_text("create: ", std::strerror(errno)));
    }
    return held.fd;
  };
  const std::string url = request.hub + "/" + encoded_path(*repo_segments) + "/resolve/main/" +
                          encoded_path(*file_segments);
  auto streamed = stream_get(url, request.policy, open_sink);
  // Checked before the stream result, because the sink's "present" failure is not an error.
  if (already_there) return target;
  if (!streamed) {
    switch (streamed.error().kind) {
      case StreamFailure::kRequest:
        return std::unexpected("download failed: " + streamed.error().text);
      case StreamFailure::kOpen:
        return std::unexpected(streamed.error().text);
      case StreamFailure::kWrite:
        return std::unexpected("write: " + streamed.error().text);
    }
  }
  if (!request.required_prefix.empty()) {
    std::string head(request.required_prefix.size(), '\0');
    // pread reads at offset 0 without moving the file position. A short file reads fewer bytes and
    // is refused, keeping its temporary name.
    const ssize_t n = ::pread(held.fd, head.data(), head.size(), 0);
    if (n != static_cast<ssize_t>(head.size()) || head != request.required_prefix) {
      return std::unexpected(
          join_text("download failed: ", url, ": the answer is not a ", request.file, " file"));
    }
  }
  // Durable before it takes the final name.
  if (::fsync(held.fd) != 0) return std::unexpected(join_text("write: ", std::strerror(errno)));
  // The lock is still held here, so a process waiting on it finds the target when it checks again.
  if (::rename(partial.c_str(), target.c_str()) != 0) return std::unexpected(rename_error(errno));
  // Syncing the folder makes the rename itself durable; a folder that cannot be opened is skipped.
  const int dir = ::open(target_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return target;
}

}  // namespace quor::explain
