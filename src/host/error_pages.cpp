/*
 * Answers failed requests for the whole application. The 404 and 503 handlers share one path that
 * tries a list of answers in turn, from the configured template down to a JSON body that needs no
 * file, so a missing or broken template only moves the answer one step on. The error page map is
 * fetched again for each error, so a changed configuration applies without registering again.
 */
#include "host/error_pages.hpp"

#include <filesystem>

#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace {

const Logger& log() {
  static const Logger l("web.bootstrap.legacy_routes");
  return l;
}

std::optional<http::Response> try_render(http::RequestContext& ctx, const std::string& name, int status) {
  try {
    auto file = ctx.app().template_folder() / name;
    std::error_code ec;
    // The error_code overload reports a file system failure as false instead of throwing, so an
    // unreadable path counts as a missing template.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return ctx.render(name, Json{{"path", ctx.request().path}}, status);
  } catch (const std::exception& e) {
    log().warning("Не удалось отрисовать шаблон %s: %s", name, e.what());
    return std::nullopt;
  }
}

http::Response status_page(http::RequestContext& ctx, int status, const std::function<Json()>& error_pages,
                           const char* error, const std::string& message) {
  const std::string key = std::to_string(status);
  Json pages;
  try {
    // With no callback, or one that throws, pages stays null and the test below passes over the
    // configured template.
    pages = error_pages ? error_pages() : Json();
  } catch (const std::exception&) {
  }
  if (pages.is_object() && pages.contains(key) && pages[key].is_string() && !pages[key].get<std::string>().empty()) {
    // Comes before the /api/ test, so a configured template also answers API paths.
    if (auto r = try_render(ctx, pages[key].get<std::string>(), status)) return std::move(*r);
  }
  const std::string& path = ctx.request().path;
  Json body = {{"success", false}, {"error", error}, {"message", message}};
  // A prefix test: /api/x gets JSON, while /api without the closing slash goes on to the built-in
  // page.
  if (path.rfind("/api/", 0) == 0) {
    body["path"] = path;
    return http::Response::json(body, status);
  }
  if (auto r = try_render(ctx, "errors/" + key + ".html", status)) return std::move(*r);
  return http::Response::json(body, status);
}

}  // namespace

void register_error_handlers(http::App& app, std::function<Json()> error_pages) {
  app.error_handler_any([](http::RequestContext&, const http::RequestError& err) {
    log().exception("Global error: %s", err.message);
    return http::Response::json(Json{{"success", false}, {"error", err.message}}, 500);
  });
  // Each handler holds its own copy of error_pages, because it runs after this function has
  // returned.
  app.error_handler(404, [error_pages](http::RequestContext& ctx, const http::RequestError&) {
    return status_page(ctx, 404, error_pages, "Not Found", "Маршрут \"" + ctx.request().path + "\" не найден");
  });
  app.error_handler(503, [error_pages](http::RequestContext& ctx, const http::RequestError&) {
    return status_page(ctx, 503, error_pages, "Service Unavailable", "Все экземпляры сервиса недоступны");
  });
}

}  // namespace qv::host
