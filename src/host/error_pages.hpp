#pragma once
// The application-wide error handlers: 404 and 503 as the configured template, JSON under
// /api/ or the built-in error page; every other error as JSON 500.
#include <functional>

#include "kernel/json.hpp"

namespace qv::http {
class App;
}

namespace qv::host {

// error_pages: the current `routing.error_pages` map ("404"/"503" -> template name).
void register_error_handlers(http::App& app, std::function<Json()> error_pages);

}  // namespace qv::host
