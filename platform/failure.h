// A failure: the number and description that end a request on the error page.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace failure {
inline constexpr int kInvalidArgument = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kSubscriptOutOfRange = 9;
inline constexpr int kTypeMismatch = 13;
inline constexpr int kBadFileName = 52;
inline constexpr int kFileNotFound = 53;
inline constexpr int kDeviceIoError = 57;
inline constexpr int kFileAlreadyExists = 58;
inline constexpr int kDiskFull = 61;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;

// The fixed description of a failure number; "Application-defined or object-defined error"
// for a number outside the table.
std::string_view Description(int number);
}  // namespace failure

class Failure : public std::exception {
 public:
  explicit Failure(int number) : number_(number), description_(failure::Description(number)) {}
  Failure(int number, std::string description)
      : number_(number), description_(std::move(description)) {}
  // detail is for the operator's log alone: what the page shows every visitor leaves it out.
  Failure(int number, std::string description, std::string detail)
      : number_(number), description_(std::move(description)), detail_(std::move(detail)) {}

  int number() const { return number_; }
  const std::string& description() const { return description_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int number_;
  std::string description_;
  std::string detail_;
};
