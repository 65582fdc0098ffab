#include "cgi/form_fields.h"

#include "cgi/error_trap.h"
#include "cgi/request_state.h"
#include "cgi/table.h"

namespace {
void MergeValue(std::string& merged, std::string_view value) {
  if (merged.empty() || merged.back() != '"') merged = '"' + merged + '"';
  merged.append(",\"").append(value).append("\"");
}
}  // namespace

void StoreField(std::string_view name, std::string_view value) {
  Trap("StoreField", [&] {
    for (int i = 0; i < State.FieldCount; ++i) {
      FormField& row = State.FormFields[static_cast<std::size_t>(i)];
      if (row.Name == name) {
        MergeValue(row.Value, value);
        return;
      }
    }
    FormField& row = AddRow(State.FormFields, State.FieldCount);
    row.Name = name;
    row.Value = value;
  });
}
