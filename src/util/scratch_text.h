#pragma once

// A text buffer that the thread keeps between uses: a record's text written into it costs no
// allocation once the buffer has grown. That matters on the group committer, where each
// allocation may wait for an allocator arena shared with the request threads. A use nested in
// another gets a buffer of its own; a buffer grown past kKeptBytes (a large payload) is not kept.

#include <string>
#include <utility>

namespace quor::util {

class ScratchText {
 public:
  static constexpr size_t kKeptBytes = 64 * 1024;

  ScratchText() : text_(std::exchange(spare(), std::string())) { text_.clear(); }
  ~ScratchText() {
    if (text_.capacity() <= kKeptBytes) spare() = std::move(text_);
  }
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;

  std::string& text() { return text_; }

 private:
  static std::string& spare() {
    thread_local std::string kept;
    return kept;
  }
  std::string text_;
};

}  // namespace quor::util
