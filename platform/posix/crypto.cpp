// Random numbers, hashes (of text and of whole files) and Base64, from nettle and the kernel.
#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/posix/internal.h"

namespace platform {
// A new generator is seeded from the wall clock on each call, so the result depends on nothing but
// the time in nanoseconds: equal clock readings give equal fractions.
double RandomFraction() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::mt19937_64 generator(static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                            static_cast<std::uint64_t>(now.tv_nsec));
  // The top 53 of the 64 bits fit a double exactly, so nothing rounds up to 1: the range is 0 up
  // to 1 - 2^-53.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::string SecureRandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // getrandom may give fewer bytes than asked for, so each turn asks for the rest behind what is
    // already filled.
    const ssize_t got = getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Only the context that kind names is initialised, so Add and Finish must branch on kind as the
// constructor does.
struct Hash::State {
  HashKind kind;
  sha1_ctx sha1;
  sha256_ctx sha256;
};

Hash::Hash(HashKind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == HashKind::Sha1) {
    sha1_init(&state_->sha1);
  } else {
    sha256_init(&state_->sha256);
  }
}

Hash::~Hash() = default;

void Hash::Add(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (state_->kind == HashKind::Sha1) {
    sha1_update(&state_->sha1, bytes.size(), data);
  } else {
    sha256_update(&state_->sha256, bytes.size(), data);
  }
}

// Gives raw bytes, not hex: 20 for SHA-1, 32 for SHA-256. Nettle resets the context as it writes
// the digest, so a later Add begins a new message.
std::string Hash::Finish() {
  const bool sha1 = state_->kind == HashKind::Sha1;
  std::string digest(sha1 ? SHA1_DIGEST_SIZE : SHA256_DIGEST_SIZE, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(digest.data());
  if (sha1) {
    sha1_digest(&state_->sha1, digest.size(), out);
  } else {
    sha256_digest(&state_->sha256, digest.size(), out);
  }
  return digest;
}

std::string DigestOfFile(HashKind kind, const std::string& path) {
  Hash hash(kind);
  // ReadBlocks closes the descriptor, at the end and on a read error alike; blocks of 1 MiB keep
  // memory bounded whatever the file's size.
  ReadBlocks(OpenForReading(path), path, 1 << 20, [&](std::string_view block) {
    hash.Add(block);
    return true;
  });
  return hash.Finish();
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (!IsPaddedBase64(text)) return std::nullopt;
  // An upper bound, cut to the real length at the end: "TQ==" reserves (4 + 1) * 6 / 8 = 3 bytes
  // and decodes to 1.
  std::string bytes(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx context;
  base64_decode_init(&context);
  std::size_t length = bytes.size();
  // The update refuses invalid characters, the final call a text that stops within a group.
  if (!base64_decode_update(&context, &length, reinterpret_cast<std::uint8_t*>(bytes.data()),
                            text.size(), text.data()) ||
      !base64_decode_final(&context)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace platform
