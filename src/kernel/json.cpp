#include "kernel/json.hpp"
