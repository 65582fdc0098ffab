// Standard input's bytes in one block: the multipart decoder's buffer is a window of at most
// 30,000 body bytes into it, consumed from the front, and the bytes read after the window are the
// read-ahead. A fill widens the window over bytes already read, so that body bytes are searched
// and written where read() put them; only when the block's end is reached are the bytes not yet
// consumed, and those held for writing, moved to its front. The block is allocated on first use:
// a GET reads no body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/platform.h"

inline constexpr std::size_t kInputBufferLimit = 30000;
// Each time the block's end is reached, the bytes not yet consumed (up to 30,000) and those held
// (under 64 KiB) move to its front and the next read is made: at 512 KiB these cost a few percent
// of a 1 GiB upload, twice as much at 256 KiB, while peak RSS stays well under 2 MiB
// (docs/performance.md).
inline constexpr std::size_t kBodyBlock = 512 * 1024;
// A block index and the input offset of the byte it holds agree modulo this: read() copies at
// half speed on some processors (AMD EPYC here) when its destination lies a few bytes past its
// source's place in a page, as reads into a block from malloc (16 bytes past a page) did.
// Bytes moved to the block's front keep their place in a page.
inline constexpr std::size_t kBlockAlignment = 4096;
// What a pipe on standard input is widened to hold: more brought no measurable gain.
inline constexpr std::size_t kInputPipeBytes = 256 * 1024;

class InputBufferStore {
 public:
  std::string_view View() const { return {block_ + begin_, end_ - begin_}; }
  std::size_t Length() const { return end_ - begin_; }
  // Consumes n bytes from the front; n is at most Length().
  void Drop(std::size_t n) { begin_ += n; }
  // Empties the window; the read-ahead stays.
  void Clear() {
    begin_ = end_;
    held_ = 0;
  }
  // Consumes n bytes from the front (n at most Length()) and holds them after those held already:
  // held bytes wait to be written from where they lie, and a move keeps them.
  void DropAndHold(std::size_t n) {
    begin_ += n;
    held_ += n;
  }
  // Holds only the last n of the held bytes (n at most those held). Clear() and Forget() hold
  // none.
  void Hold(std::size_t n) { held_ = n; }
  std::string_view Held() const { return {block_ + begin_ - held_, held_}; }
  // Forgets the window and the read-ahead; returns the block, kBodyBlock bytes to read into.
  char* Forget();
  // Widens the window by up to n bytes (Length() + n at most the limit), reading from input when
  // the read-ahead holds fewer; limit is the number of body bytes not yet in the window, past
  // which nothing is read. Returns the count added; fewer than n means the input ended.
  std::size_t Fill(platform::Handle input, std::size_t n, std::int64_t limit);
  // Copies up to n bytes that follow the empty window into dst and consumes them; fewer than n
  // means the input ended. For a body that is read whole.
  std::size_t Take(platform::Handle input, char* dst, std::size_t n, std::int64_t limit);
  // The next up to n bytes after the empty window (n at most kBodyBlock - kBlockAlignment), left
  // where they were read and consumed; fewer than n means the input ended. For a body that is
  // read whole and written from the block.
  std::string_view Next(platform::Handle input, std::size_t n, std::int64_t limit);
  // True when the next fill may read from the input. Only such a fill may move the window's and
  // the held bytes to the block's front, after which other views into the block are stale.
  bool FillMayRead() const { return ReadAheadLength() < kInputBufferLimit; }
  // Body bytes read after the window.
  std::size_t ReadAheadLength() const { return read_ - end_; }
  // Every byte read from the input so far, whatever became of it.
  std::int64_t BytesRead() const { return bytesRead_; }

 private:
  // Reads until the read-ahead holds n bytes, the limit is reached or the input ends.
  void TopUp(platform::Handle input, std::size_t n, std::int64_t limit);
  void Allocate();

  std::unique_ptr<char[]> storage_;
  char* block_ = nullptr;  // kBodyBlock bytes in storage_, starting on a page
  std::size_t begin_ = 0;  // the window is [begin_, end_)
  std::size_t end_ = 0;
  std::size_t read_ = 0;  // the read-ahead is [end_, read_)
  std::size_t held_ = 0;  // [begin_ - held_, begin_) is kept at a move
  std::int64_t bytesRead_ = 0;
};
