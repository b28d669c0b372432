#pragma once

// A state view's answer as it is written and sent: the bytes are appended to a buffer that
// moves to an unlinked temporary file whenever it holds a piece, so memory holds about a piece,
// never the answer, whatever its size; then any number of requests read it back a piece at a
// time, each at its own place, while the file stays alive with the last of them. An answer that
// never outgrows a piece stays in memory.
//
// Threads: one writer until finish(); then any number of readers at once.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quor::control_plane {

class Spool {
 public:
  static constexpr size_t kPieceBytes = 256 * 1024;

  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Where to append; call spill() now and then so that it does not grow far past a piece.
  std::string& out() { return buffer_; }
  // Moves the buffer to the file once it holds a piece or more. The first failure (no
  // temporary file, a failed write) is kept for finish() and ends the spilling.
  void spill();
  // Ends the writing: what is buffered moves to the file, unless nothing ever did. The first
  // failure of the writing, if any.
  std::expected<void, std::string> finish();

  // Bytes written so far.
  uint64_t size() const { return spilled_ + buffer_.size(); }
  // After finish(): `size` bytes at `offset` appended to `out`.
  std::expected<void, std::string> read(uint64_t offset, size_t size, std::string& out) const;

 private:
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::expected<void, std::string> write_buffer();

  std::string buffer_;
  uint64_t spilled_ = 0;  // bytes in the file
  std::unique_ptr<std::FILE, CloseFile> file_;
  std::optional<std::string> failed_;
};

// One request's reading of a finished spool, a piece at a time.
class SpoolReader {
 public:
  explicit SpoolReader(std::shared_ptr<const Spool> spool) : spool_(std::move(spool)) {}
  // Appends the next piece (at most kPieceBytes) to `out`: true while more follows, false with
  // the last one.
  std::expected<bool, std::string> next(std::string& out);

 private:
  std::shared_ptr<const Spool> spool_;
  uint64_t at_ = 0;
};

// The whole of a finished spool as one text.
std::expected<std::string, std::string> spool_text(std::shared_ptr<const Spool> spool);

}  // namespace quor::control_plane
