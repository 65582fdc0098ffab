// The multipart decoder's buffer: at most 30,000 body bytes, consumed from the front. Dropping
// moves an offset; the bytes are moved to the front only when a fill needs the room.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

inline constexpr std::size_t kInputBufferLimit = 30000;

class InputBufferStore {
 public:
  std::string_view View() const { return {data_.data() + begin_, end_ - begin_}; }
  std::size_t Length() const { return end_ - begin_; }
  // Consumes n bytes from the front; n is at most Length().
  void Drop(std::size_t n) { begin_ += n; }
  void Clear() { begin_ = end_ = 0; }
  // Room for n more bytes at the end (Length() + n is at most the limit).
  char* Room(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }

 private:
  std::array<char, kInputBufferLimit> data_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
