#include "cgi/form_fields.h"

#include <string>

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
    // An index of the rows, so that a request with thousands of fields costs one lookup each.
    auto& index = State.FieldRowOfName;
    if (State.FieldCount == 0) index.clear();
    if (const auto found = index.find(std::string(name)); found != index.end()) {
      MergeValue(State.FormFields[found->second].Value, value);
      return;
    }
    FormField& row = AddRow(State.FormFields, State.FieldCount);
    row.Name = name;
    row.Value = value;
    index.emplace(name, static_cast<std::size_t>(State.FieldCount) - 1);
  });
}
