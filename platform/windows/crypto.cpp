// Random numbers, hashes (of text and of whole files) and Base64, from BCrypt and CryptoAPI.
#include "platform/windows/internal.h"
// After windows.h, which they build on.
#include <bcrypt.h>
#include <wincrypt.h>

#include <random>

namespace platform {
// Draws random numbers, hashes text and files, and decodes Base64. Failed random and hashing calls
// are thrown as a Failure, while text that does not decode comes back as an empty optional. A Hash
// is opened by its constructor, fed through Add in as many pieces as the caller likes and ended by
// Finish; DigestOfFile drives one over a file, block by block, so memory use does not grow with
// the file.
double RandomFraction() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  std::mt19937_64 generator((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                            now.dwLowDateTime);
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53: the result
  // starts at 0 and stays below 1, the largest being 1 - 2^-53.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

namespace {
// A failed BCrypt call: its NTSTATUS says little a page could use.
void CheckStatus(NTSTATUS status) {
  if (status < 0) throw Failure(failure::kDeviceIoError);
}
}  // namespace

std::string SecureRandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  CheckStatus(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                              static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  return bytes;
}

struct Hash::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Runs even when the Hash constructor throws halfway, since state_ is complete by then; hence
  // the null checks. The hash goes before the provider it was created from.
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Hash::Hash(HashKind kind) : state_(std::make_unique<State>()) {
  CheckStatus(BCryptOpenAlgorithmProvider(
      &state_->algorithm, kind == HashKind::Sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
      nullptr, 0));
  CheckStatus(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Hash::~Hash() = default;

void Hash::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    // BCrypt takes a 32-bit length, so longer input is fed in blocks; the digest does not depend
    // on the cuts.
    const auto part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), kBlock));
    CheckStatus(BCryptHashData(state_->hash,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0));
    bytes.remove_prefix(part);
  }
}

std::string Hash::Finish() {
  DWORD length = 0;
  ULONG got = 0;
  CheckStatus(BCryptGetProperty(state_->hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                sizeof length, &got, 0));
  std::string digest(length, '\0');
  // This ends the hash object: no Add or second Finish may follow.
  CheckStatus(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), length, 0));
  return digest;
}

std::string DigestOfFile(HashKind kind, const std::string& path) {
  std::vector<char> block(kBlock);
  Hash hash(kind);
  const HANDLE file = OpenForReading(path);
  try {
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, block.data(), kBlock, &got, nullptr)) throw LastFailure();
      if (got == 0) break;
      hash.Add(std::string_view(block.data(), got));
    }
  } catch (const Failure&) {
    CloseHandle(file);
    throw;
  }
  CloseHandle(file);
  return hash.Finish();
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (!IsPaddedBase64(text)) return std::nullopt;
  if (text.empty()) return std::string();
  DWORD length = 0;
  const auto size = static_cast<DWORD>(text.size());
  // The first call only measures; the second decodes into a buffer of that size.
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr,
                            nullptr)) {
    return std::nullopt;
  }
  std::string bytes(length, '\0');
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace platform
