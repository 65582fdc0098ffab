// The growth rule that every 1-based table of the request state shares.
#pragma once

#include <cstdint>
#include <vector>

#include "cgi/checked.h"

// Adds a row and returns it: a table whose count is 0 is made anew with one row; otherwise the
// count goes up by one (failure 6 past 32767) and the table grows by one, keeping its rows.
template <typename Row>
Row& AddRow(std::vector<Row>& table, std::int16_t& count) {
  if (count == 0) {
    table.assign(1, Row{});
    count = 1;
  } else {
    count = Add16(count, 1);
    table.resize(static_cast<std::size_t>(count));
  }
  return table[static_cast<std::size_t>(count) - 1];
}
