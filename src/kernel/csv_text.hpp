#pragma once
// CSV rows as spreadsheet downloads expect them: a field holding a comma, a double quote or a
// line break is quoted with inner quotes doubled; every row ends with CR LF.
#include <string>
#include <vector>

namespace qv {

std::string csv_row(const std::vector<std::string>& fields);

}  // namespace qv
