#include "host/entry.hpp"

#include <iostream>

namespace qv::host {
int main_entry(int, char**) {
  return 0;
}
}  // namespace qv::host
