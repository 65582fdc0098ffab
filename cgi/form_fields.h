// The form-field table: every plain field of the request, one row per name.
#pragma once

#include <string_view>

// Adds the field, or merges value into the row of the same name (exact comparison): each value
// enclosed in double quotes and joined by commas.
void StoreField(std::string_view name, std::string_view value);
