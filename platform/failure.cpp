/*
 * Turns a failure number into its fixed text by a linear search of a compile-time table, with one
 * general text for unlisted numbers.
 */
#include "platform/failure.h"

#include <array>
#include <utility>

namespace failure {

std::string_view Description(int number) {
  // The size must match the rows: one row more fails to compile, while a larger size adds a row of
  // 0 and empty text that number 0 would match.
  static constexpr std::array<std::pair<int, std::string_view>, 13> kTable{{
      {kInvalidArgument, "Invalid procedure call or argument"},
      {kOverflow, "Overflow"},
      {kOutOfMemory, "Out of memory"},
      {kSubscriptOutOfRange, "Subscript out of range"},
      {kTypeMismatch, "Type mismatch"},
      {kBadFileName, "Bad file name or number"},
      {kFileNotFound, "File not found"},
      {kDeviceIoError, "Device I/O error"},
      {kFileAlreadyExists, "File already exists"},
      {kDiskFull, "Disk full"},
      {kPermissionDenied, "Permission denied"},
      {kPathFileAccessError, "Path/File access error"},
      {kPathNotFound, "Path not found"},
  }};
  for (const auto& [n, text] : kTable) {
    if (n == number) return text;
  }
  return "Application-defined or object-defined error";
}

}  // namespace failure
