#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

// The application root: the directory of the running executable. It holds the
// configuration file, modules/, plugins/ and install.sh.
std::string get_app_root();
std::filesystem::path get_app_root_path();

// The resource root: the nearest of the executable's directory and its parents that holds
// web/templates (an installed bundle has it beside the executable, a build tree finds the
// project's own); the executable's directory when none does.
std::string get_bundle_root();
std::filesystem::path get_web_templates_path();
std::filesystem::path get_web_static_path();

// The configuration file: the first of config.yml, config.yaml, config.json that is a
// regular file in the application root, else config.yml there.
std::filesystem::path get_config_path();
// The same choice inside a given directory.
std::filesystem::path choose_config_file(const std::filesystem::path& dir);

// Makes get_app_root (and so get_config_path and the resource root) answer with this
// directory instead of the executable's; nullopt restores the real one.
void set_application_root_for_tests(std::optional<std::filesystem::path> root);

}  // namespace qv
