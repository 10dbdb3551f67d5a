#pragma once
// Mustache templates read from one folder (partials "{{> name}}" from the same folder).
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kernel/json.hpp"

namespace qv::http {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parsed templates are cached and re-read when the file changes. Thread-safe.
class TemplateEngine {
 public:
  explicit TemplateEngine(std::filesystem::path dir);
  ~TemplateEngine();

  // Throws TemplateError when the template is missing, outside the folder or malformed.
  std::string render(const std::string& name, const Json& vars);
  bool exists(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Cached;
  std::shared_ptr<Cached> load(const std::string& name);
  std::filesystem::path dir_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cached>> cache_;
};

}  // namespace qv::http
