#include "host/setup_runner.hpp"

#include <iostream>

namespace qv::host {
int run_standalone_setup() {
  std::cout << "Сервер первичной настройки пока не входит в эту сборку" << std::endl;
  return 1;
}
}  // namespace qv::host
