/*
 * Builds an answer in memory and moves it to an unlinked temporary file once it reaches a piece,
 * then serves reads back from whichever of the two holds it. spill() and finish() both call
 * write_buffer, which appends the whole buffer at offset spilled_ and then empties it. The first
 * failure is stored in failed_ and returned again by finish(). Reads must wait until finish(),
 * because size() adds spilled_ to the length of the buffer that is still being filled. SpoolReader
 * walks a finished spool one piece at a time, and spool_text collects every piece into one string.
 */
#include "control_plane/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quor::control_plane {

std::expected<void, std::string> Spool::write_buffer() {
  if (buffer_.empty()) return {};
  if (!file_) {
    // Unlinked: the file is gone with the last reader, whatever happens to the process.
    file_.reset(std::tmpfile());
    if (!file_) {
      return std::unexpected(std::string("no temporary file for the answer: ") +
                             std::strerror(errno));
    }
  }
  const int fd = fileno(file_.get());
  size_t done = 0;
  while (done < buffer_.size()) {
    // pwrite takes an explicit offset, so the FILE stream's own position plays no part. A short
    // write just moves `done` forward and the loop resumes.
    const ssize_t n = ::pwrite(fd, buffer_.data() + done, buffer_.size() - done,
                               static_cast<off_t>(spilled_ + done));
    if (n < 0 && errno == EINTR) continue;
    // A return of zero is reported as EIO, so a write that makes no progress fails instead of
    // looping forever.
    if (n <= 0) {
      return std::unexpected(std::string("writing the answer's temporary file: ") +
                             std::strerror(n < 0 ? errno : EIO));
    }
    done += static_cast<size_t>(n);
  }
  // spilled_ advances only after the whole buffer has landed, so a failed write leaves it
  // unchanged.
  spilled_ += buffer_.size();
  buffer_.clear();
  return {};
}

void Spool::spill() {
  if (failed_ || buffer_.size() < kPieceBytes) return;
  if (auto written = write_buffer(); !written) {
    failed_ = written.error();
    // Nothing more is kept: the answer fails at finish().
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
}

std::expected<void, std::string> Spool::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (!file_) return {};  // small: kept in memory
  auto written = write_buffer();
  buffer_.shrink_to_fit();
  return written;
}

std::expected<void, std::string> Spool::read(uint64_t offset, size_t size, std::string& out) const {
  if (offset + size > this->size()) return std::unexpected(std::string("read past the answer"));
  if (!file_) {
    out.append(buffer_, static_cast<size_t>(offset), size);
    return {};
  }
  const size_t start = out.size();
  // The string is grown first so pread fills it in place. On failure it is trimmed back, leaving
  // `out` as it was.
  out.resize(start + size);
  const int fd = fileno(file_.get());
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, out.data() + start + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(start);
      return std::unexpected(std::string("reading the answer's temporary file: ") +
                             std::strerror(n < 0 ? errno : EIO));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<bool, std::string> SpoolReader::next(std::string& out) {
  // For a 600 KiB answer the reads are 256, 256 and 88 KiB, and the third call returns false. An
  // empty spool returns false on the first call and appends nothing.
  const size_t take =
      static_cast<size_t>(std::min<uint64_t>(spool_->size() - at_, Spool::kPieceBytes));
  if (auto read = spool_->read(at_, take, out); !read) return std::unexpected(read.error());
  at_ += take;
  return at_ < spool_->size();
}

std::expected<std::string, std::string> spool_text(std::shared_ptr<const Spool> spool) {
  std::string text;
  // Reserved once because every piece is appended to this same string.
  text.reserve(static_cast<size_t>(spool->size()));
  SpoolReader reader(std::move(spool));
  for (;;) {
    auto more = reader.next(text);
    if (!more) return std::unexpected(more.error());
    if (!*more) return text;
  }
}

}  // namespace quor::control_plane
