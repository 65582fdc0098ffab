// What the kernel's two copies of an upload cost with the buffer and the offsets placed in
// different ways: a file read in pieces into a page-aligned buffer and each piece written to a new
// file, as the program and dd do. Each case runs ROUNDS times, the cases taking turns, with the
// dirty pages written out (sync) before every run; the table gives the median milliseconds.
//
// Usage: copy_probe SOURCE SCRATCH [ROUNDS]; SOURCE should be in the page cache already.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Case {
  const char* what;
  std::size_t piece;   // bytes per read and per write
  std::size_t skew;    // the buffer starts this far past a page
  std::size_t offset;  // the source is read from here (the copy then holds the rest)
};

// Read copy: the destination stands (skew - offset) bytes past the source's place in a page.
// Write copy: it stands -skew bytes past. Pieces that are not a multiple of 64 KiB make every
// write after the first start off 64 KiB in the file.
constexpr Case kCases[] = {
    {"512 KiB pieces, buffer on a page", 512 * 1024, 0, 0},
    {"read destination 16 bytes past the source in a page", 512 * 1024, 0, 4096 - 16},
    {"read destination 16 bytes before the source in a page", 512 * 1024, 0, 16},
    {"write destination 16 bytes past the source in a page", 512 * 1024, 4096 - 16, 4096 - 16},
    {"buffer 16 bytes past a page, as from malloc (reads 16 bytes past)", 512 * 1024, 16, 0},
    {"509,303-byte pieces (writes end off 64 KiB)", 509303, 0, 0},
    {"458,752-byte pieces (7 x 64 KiB)", 7 * 64 * 1024, 0, 0},
    {"128 KiB pieces (dd bs=128K)", 128 * 1024, 0, 0},
    {"130,000-byte pieces", 130000, 0, 0},
};

double RunOnce(const Case& c, const char* source, const char* scratch, char* buffer) {
  sync();
  const int in = open(source, O_RDONLY);
  const int out = open(scratch, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || lseek(in, static_cast<off_t>(c.offset), SEEK_SET) < 0) {
    std::perror("copy_probe");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = read(in, buffer + c.skew, c.piece);
    if (n <= 0) break;
    if (write(out, buffer + c.skew, static_cast<std::size_t>(n)) != n) {
      std::perror("copy_probe: write");
      std::exit(1);
    }
  }
  close(out);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  close(in);
  unlink(scratch);
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: copy_probe SOURCE SCRATCH [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  constexpr std::size_t kBuffer = 512 * 1024 + 4096;
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, kBuffer)), &std::free);
  std::vector<std::vector<double>> times(std::size(kCases));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      times[i].push_back(RunOnce(kCases[i], argv[1], argv[2], buffer.get()));
    }
  }
  std::printf("| case | ms |\n| --- | ---: |\n");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    std::sort(times[i].begin(), times[i].end());
    std::printf("| %s | %.1f |\n", kCases[i].what, times[i][times[i].size() / 2]);
  }
}
