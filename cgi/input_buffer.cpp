/*
 * Feeds the request body through one block of memory. Take and Next go through Fill, which calls
 * TopUp only when the read-ahead is too short and then advances end_ over what arrived. New input
 * is appended at read_, and bytes are consumed by moving begin_ up to end_.
 */
#include "cgi/input_buffer.h"

#include <algorithm>
#include <cstring>

#include "cgi/fastcgi/request_io.h"

void InputBufferStore::Allocate() {
  if (block_) return;
  storage_ = std::make_unique_for_overwrite<char[]>(kBodyBlock + kBlockAlignment);
  void* start = storage_.get();
  std::size_t space = kBodyBlock + kBlockAlignment;
  block_ = static_cast<char*>(std::align(kBlockAlignment, kBodyBlock, start, space));
}

char* InputBufferStore::Forget() {
  Allocate();
  begin_ = end_ = read_ = held_ = 0;
  return block_;
}

void InputBufferStore::TopUp(platform::Handle input, std::size_t n, std::int64_t limit) {
  Allocate();
  // The subtraction cannot wrap, because Fill calls this only with fewer than n bytes read ahead.
  // The shift is a whole multiple of 4096: from = 500000 gives shift = 499712, so the first kept
  // byte lands at index 288.
  if (kBodyBlock - read_ < n - ReadAheadLength()) {
    const std::size_t from = begin_ - held_;
    const std::size_t shift = from - from % kBlockAlignment;
    std::memmove(block_ + from - shift, block_ + from, read_ - from);
    begin_ -= shift;
    end_ -= shift;
    read_ -= shift;
  }
  while (ReadAheadLength() < n && static_cast<std::int64_t>(ReadAheadLength()) < limit) {
    // Asks for all the block can hold, not just n, but the limit also counts the read-ahead, hence
    // the subtraction.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kBodyBlock - read_),
                               limit - static_cast<std::int64_t>(ReadAheadLength())));
    const std::size_t got = ReadInput(input, block_ + read_, wanted);
    if (got == 0) return;
    read_ += got;
    bytesRead_ += static_cast<std::int64_t>(got);
  }
}

std::size_t InputBufferStore::Fill(platform::Handle input, std::size_t n, std::int64_t limit) {
  if (ReadAheadLength() < n) TopUp(input, n, limit);
  const std::size_t count = std::min(n, ReadAheadLength());
  end_ += count;
  return count;
}

std::size_t InputBufferStore::Take(platform::Handle input, char* dst, std::size_t n,
                                   std::int64_t limit) {
  std::size_t taken = 0;
  while (taken < n) {
    const std::size_t piece = std::min(n - taken, kInputBufferLimit);
    // The limit shrinks by what was taken, since Fill expects only bytes not yet in the window.
    const std::size_t got = Fill(input, piece, limit - static_cast<std::int64_t>(taken));
    std::memcpy(dst + taken, block_ + begin_, got);
    begin_ = end_;
    taken += got;
    if (got < piece) break;
  }
  return taken;
}

std::string_view InputBufferStore::Next(platform::Handle input, std::size_t n, std::int64_t limit) {
  const std::size_t got = Fill(input, n, limit);
  const std::string_view bytes(block_ + begin_, got);
  begin_ = end_;
  return bytes;
}
