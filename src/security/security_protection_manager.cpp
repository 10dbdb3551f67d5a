#include "security/security_protection_manager.hpp"
