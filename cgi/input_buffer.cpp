#include "cgi/input_buffer.h"

#include <cstring>

char* InputBufferStore::Room(std::size_t n) {
  if (end_ + n > data_.size()) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return data_.data() + end_;
}
