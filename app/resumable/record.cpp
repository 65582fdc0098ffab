/*
 * Converts an upload record to text and back through one table, kFields, whose rows pair a name
 * with a writer and a reader. FormatRecord walks the rows in order, while ParseRecord looks each
 * line's name up, so a new member needs a row here to survive a save. A line that cannot be read
 * refuses the whole record.
 */
#include "app/resumable/record.h"

#include <algorithm>
#include <array>

#include "app/resumable/headers.h"

namespace {
struct Field {
  std::string_view name;
  // The member's text; none when the member has no value to write.
  std::optional<std::string> (*write)(const UploadRecord& record);
  // Sets the member from its text; false when the text is not one it wrote.
  bool (*read)(std::string_view text, UploadRecord& record);
};

// An empty string gets no line, and a missing line leaves the member empty, so both directions
// agree.
std::optional<std::string> Text(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

template <typename Number>
std::optional<std::string> NumberText(const std::optional<Number>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// Sets a member that every record holds; a missing or bad number makes the record damaged.
bool ReadNumber(std::string_view text, std::int64_t& member) {
  const auto value = ParseProtocolNumber(text);
  // The 0 is only a placeholder: the false result makes ParseRecord discard the whole record.
  member = value.value_or(0);
  return value.has_value();
}

constexpr std::array kFields = {
    Field{"length", [](const UploadRecord& r) { return NumberText(r.Length); },
          [](std::string_view t, UploadRecord& r) {
            // A deferred length has no line at all, so a length line without a valid number is
            // damage, not a deferral.
            return (r.Length = ParseProtocolNumber(t)) != std::nullopt;
          }},
    Field{"offset", [](const UploadRecord& r) { return NumberText(std::optional(r.Offset)); },
          [](std::string_view t, UploadRecord& r) { return ReadNumber(t, r.Offset); }},
    Field{"metadata", [](const UploadRecord& r) { return Text(r.Metadata); },
          [](std::string_view t, UploadRecord& r) {
            r.Metadata = t;
            return true;
          }},
    Field{"concat", [](const UploadRecord& r) { return Text(r.Concat); },
          [](std::string_view t, UploadRecord& r) {
            r.Concat = t;
            return true;
          }},
    Field{"expires", [](const UploadRecord& r) { return NumberText(std::optional(r.Expires)); },
          [](std::string_view t, UploadRecord& r) { return ReadNumber(t, r.Expires); }},
    Field{"key", [](const UploadRecord& r) { return NumberText(r.Key); },
          [](std::string_view t, UploadRecord& r) {
            const auto value = ParseProtocolNumber(t);
            // The limit also keeps the cast to 32 bits from losing digits.
            if (!value || *value > 999999) return false;
            r.Key = static_cast<std::int32_t>(*value);
            return true;
          }},
    Field{"companion", [](const UploadRecord& r) { return Text(r.Companion); },
          [](std::string_view t, UploadRecord& r) {
            r.Companion = t;
            return true;
          }},
};
}  // namespace

// Values are written without escaping, so a string member must not hold a line break.
std::string FormatRecord(const UploadRecord& record) {
  std::string text;
  for (const Field& field : kFields) {
    if (const auto value = field.write(record))
      text.append(field.name).append("=").append(*value).append("\n");
  }
  return text;
}

std::optional<UploadRecord> ParseRecord(std::string_view text) {
  UploadRecord record;
  bool hasOffset = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A last line without its line break may be cut short: "offset=10" cut to "offset=1" would
    // otherwise pass as a valid, smaller offset.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Split at the first equals sign, so that Base64 padding at the end of the metadata stays in
    // the value.
    const auto equals = line.find('=');
    const auto field = std::find_if(kFields.begin(), kFields.end(), [&](const Field& f) {
      return f.name == line.substr(0, equals);
    });
    // The missing equals sign is tested first, because equals + 1 would wrap to 0 and hand the
    // whole line to the reader.
    if (equals == std::string_view::npos || field == kFields.end() ||
        !field->read(line.substr(equals + 1), record)) {
      return std::nullopt;
    }
    hasOffset = hasOffset || field->name == "offset";
  }
  // An empty text fails here for want of an offset. With length 10, offset 10 is a finished upload
  // and offset 11 is damage.
  if (!hasOffset || (record.Length && record.Offset > *record.Length)) return std::nullopt;
  return record;
}
