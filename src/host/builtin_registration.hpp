#pragma once
// The start-up pieces of the orchestrator around modules and plugins: registration of the
// built-in modules and the check of the required components.
#include <filesystem>

namespace qv::extensions {
class ModuleManager;
class PluginManager;
}

namespace qv::host {

using extensions::ModuleManager;
using extensions::PluginManager;
class RequiredComponentsManager;

// Registers the two database-driver modules and the five discovery providers, in that order;
// a failing row is logged and skipped. Each takes the manifest of modules_dir/<name> when
// there is one.
void register_builtin_modules(ModuleManager& modules, const RequiredComponentsManager& required,
                              const std::filesystem::path& modules_dir);

// Logs every problem as "FR-065: <problem>"; true when every required module and plugin is
// loaded and enabled. Either manager may be absent (then nothing of that kind is loaded).
bool check_required_components(const ModuleManager* modules, const PluginManager* plugins,
                               const RequiredComponentsManager& required);

}  // namespace qv::host
