#include "gateway/routes/api_routing_v1.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "gateway/router.hpp"
#include "gateway/routing_store.hpp"
#include "gateway/static_services.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

namespace {

const Logger& log() {
  static const Logger l("gateway.api_routing");
  return l;
}

const char* const kRuleKeys[] = {"module", "service", "priority", "methods", "hosts", "headers", "path_prefix"};

// The text a value prints as in messages ("None" for null).
std::string shown(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool known_service(RoutingStore& store, const Json& service) {
  return service.is_string() && store.static_services_section().contains(service.get<std::string>());
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

void register_api_routing_routes(http::Blueprint& bp, std::shared_ptr<RoutingStore> store, RouteGuards g) {
  auto guard = [g](bool versioned, bool csrf, http::Handler h) {
    return guarded(g, GuardStack{.versioned = versioned, .csrf = csrf}, std::move(h));
  };
  RoutingStore* s = store.get();
  auto keep = store;  // the handlers share the store's lifetime
  auto with_store = [keep](auto fn) { return [keep, fn](http::RequestContext& ctx) { return fn(ctx); }; };

  // 1
  bp.get("/routing/rules", guard(false, false, with_store([s](http::RequestContext&) {
           try {
             return http::Response::json(Json{{"success", true}, {"rules", s->rules_response()}});
           } catch (const std::exception& e) {
             log().error("Ошибка при получении правил маршрутизации: %s", e.what());
             return http::json_failure(e.what(), 500);
           }
         })),
         "get_routing_rules");

  // 2
  bp.post("/routing/rules", guard(false, true, with_store([s](http::RequestContext& ctx) {
            try {
              const Json& body = http::json_object_body(ctx, false);
              Json service = body.value("service", Json());
              if (!known_service(*s, service))
                return http::json_failure("Сервис «" + shown(service) + "» не найден в catalog/static_services", 400);
              RouterRule rule = router_rule_from_dict(body);
              auto lock = s->write_lock();
              Json rules = s->get_rules_list();
              Json record = rule_dict_from_router_rule(rule);
              std::string id = record["id"].get<std::string>();
              rules.push_back(record);
              s->save_rules_list(rules);
              s->history().save_snapshot(rules, http::session_user_id(ctx), "create",
                                         "Добавлено правило: " + shown(record["module"]) + " -> " +
                                             shown(record["service"]));
              return http::Response::json(Json{{"success", true}, {"message", "Правило добавлено"}, {"id", id}});
            } catch (const std::exception& e) {
              return http::json_failure(e.what(), 400);
            }
          })),
          "add_routing_rule");

  // 3
  bp.put("/routing/rules/<rule_id>", guard(false, true, with_store([s](http::RequestContext& ctx) {
           try {
             const Json& body = http::json_object_body(ctx, true);
             const std::string rule_id = ctx.param("rule_id");
             auto lock = s->write_lock();
             Json rules = s->get_rules_list();
             long idx = find_rule_index_by_id(rules, rule_id);
             if (idx < 0) return http::json_failure("Правило не найдено", 404);
             const Json& stored = rules[static_cast<std::size_t>(idx)];
             Json merged = Json::object();
             for (const char* k : kRuleKeys) merged[k] = body.contains(k) ? body[k] : stored.value(k, Json());
             if (!known_service(*s, merged["service"]))
               return http::json_failure("Сервис «" + shown(merged["service"]) + "» не найден", 400);
             RouterRule rule = router_rule_from_dict(merged);
             Json record = rule_dict_from_router_rule(rule, rule_id);
             rules[static_cast<std::size_t>(idx)] = record;
             s->save_rules_list(rules);
             s->history().save_snapshot(rules, http::session_user_id(ctx), "update",
                                        "Обновлено правило " + rule_id + ": " + shown(record["module"]) + " -> " +
                                            shown(record["service"]));
             return http::Response::json(Json{{"success", true}, {"message", "Правило обновлено"}});
           } catch (const std::exception& e) {
             return http::json_failure(e.what(), 400);
           }
         })),
         "update_routing_rule");

  // 4 and 5: a last segment of digits is a position, anything else an id.
  bp.del("/routing/rules/<rule_id>", guard(false, true, with_store([s](http::RequestContext& ctx) {
           try {
             const std::string key = ctx.param("rule_id");
             auto lock = s->write_lock();
             Json rules = s->get_rules_list();
             std::string description;
             if (all_digits(key)) {
               std::size_t live = s->router().size();
               std::size_t pos = key.size() > 18 ? SIZE_MAX : static_cast<std::size_t>(std::stoull(key));
               if (pos >= live || pos >= rules.size()) return http::json_failure("Индекс правила неверен", 400);
               rules.erase(rules.begin() + static_cast<long>(pos));
               description = "Удалено правило по индексу " + std::to_string(pos);
             } else {
               long idx = find_rule_index_by_id(rules, key);
               if (idx < 0) return http::json_failure("Правило не найдено", 404);
               rules.erase(rules.begin() + idx);
               description = "Удалено правило " + key;
             }
             s->save_rules_list(rules);
             s->history().save_snapshot(rules, http::session_user_id(ctx), "delete", description);
             return http::Response::json(Json{{"success", true}, {"message", "Правило удалено"}});
           } catch (const std::exception& e) {
             return http::json_failure(e.what(), 400);
           }
         })),
         "delete_routing_rule");

  // 6 and 7
  auto route_test = [s](const char* reply_key, const char* log_text) {
    return [s, reply_key, log_text](http::RequestContext& ctx) {
      try {
        const Json& body = http::json_object_body(ctx, false);
        Json module = body.value("module", Json());
        if (!module.is_string() || module.get<std::string>().empty()) return http::json_failure("Модуль обязателен", 400);
        Json method = body.value("method", Json("GET"));
        Json host = body.value("host", Json());
        Json headers = body.value("headers", Json::object());
        if (!method.is_string()) throw std::invalid_argument("Поле method должно быть строкой");
        if (!host.is_null() && !host.is_string()) throw std::invalid_argument("Поле host должно быть строкой");
        if (headers.is_null()) headers = Json::object();
        if (!headers.is_object()) throw std::invalid_argument("Поле headers должно быть объектом");
        Json report = s->router().test_route(module.get<std::string>(), method.get<std::string>(),
                                             host.is_string() ? std::optional<std::string>(host.get<std::string>())
                                                              : std::nullopt,
                                             headers);
        return http::Response::json(Json{{"success", true}, {reply_key, std::move(report)}});
      } catch (const std::exception& e) {
        log().error(std::string(log_text) + ": %s", e.what());
        return http::json_failure(e.what(), 500);
      }
    };
  };
  bp.post("/routing/preview",
          guard(true, true, with_store(route_test("preview", "Ошибка при предпросмотре правил"))), "preview_routing");
  bp.post("/routing/test", guard(true, true, with_store(route_test("test_result", "Ошибка при тестировании маршрута"))),
          "test_routing");

  // 8
  bp.post("/routing/rules/reorder", guard(true, true, with_store([s](http::RequestContext& ctx) {
            try {
              const Json& body = http::json_object_body(ctx, false);
              Json order = body.value("order", Json());
              auto lock = s->write_lock();
              const std::size_t n = s->router().size();
              if (!order.is_array() || order.size() != n) return http::json_failure("Неверное количество правил", 400);
              Json rules = s->get_rules_list();
              if (rules.size() != n) throw std::runtime_error("Правила в файле и в маршрутизаторе расходятся");
              for (const auto& o : order)
                if (o.is_number_integer() && o.get<int64_t>() >= static_cast<int64_t>(n))
                  throw std::out_of_range("list index out of range");
              // An order that repeats, leaves out or gives a negative position would drop or
              // duplicate rules.
              std::set<int64_t> seen;
              for (const auto& o : order) {
                if (!o.is_number_integer() || o.get<int64_t>() < 0 || !seen.insert(o.get<int64_t>()).second)
                  return http::json_failure("Неверный порядок правил: каждая позиция должна встречаться ровно один раз", 400);
              }
              Json reordered = Json::array();
              for (const auto& o : order) reordered.push_back(rules[o.get<std::size_t>()]);
              s->save_rules_list(reordered);
              s->history().save_snapshot(reordered, http::session_user_id(ctx), "reorder",
                                         "Изменение порядка правил маршрутизации");
              return http::Response::json(Json{{"success", true}, {"message", "Порядок правил обновлен"}});
            } catch (const std::exception& e) {
              log().error("Ошибка при изменении порядка правил: %s", e.what());
              return http::json_failure(e.what(), 500);
            }
          })),
          "reorder_routing_rules");

  // 9
  bp.post("/routing/reload", guard(true, true, with_store([s](http::RequestContext& ctx) {
            try {
              auto lock = s->write_lock();
              std::size_t count = s->reload_from_file(http::session_user_id(ctx));
              log().info("FR-002: Hot-reload маршрутов выполнен, загружено %d правил", static_cast<int>(count));
              return http::Response::json(
                  Json{{"success", true},
                       {"message", "Правила маршрутизации перезагружены: " + std::to_string(count) + " правил"},
                       {"rules_count", count}});
            } catch (const std::exception& e) {
              log().error("Ошибка при hot-reload маршрутов: %s", e.what());
              return http::json_failure(e.what(), 500);
            }
          })),
          "reload_routing");

  // 10
  bp.get("/routing/static-services", guard(false, false, with_store([s](http::RequestContext&) {
           return http::Response::json(Json{{"success", true}, {"static_services", s->static_services_section()}});
         })),
         "list_static_services");

  // 11
  bp.post("/routing/static-services", guard(false, true, with_store([s](http::RequestContext& ctx) {
            const Json& body = http::json_object_body(ctx, true);
            Json name = body.value("name", Json());
            if (name.is_string()) {
              std::string t = name.get<std::string>();
              auto b = t.find_first_not_of(" \t\r\n\v\f");
              auto e = t.find_last_not_of(" \t\r\n\v\f");
              name = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
            }
            auto [name_ok, name_msg] = validate_service_name(name);
            if (!name_ok) return http::json_failure(*name_msg, 400);
            auto [ep_ok, ep_msg] =
                validate_endpoint(body.value("host", Json()), body.value("port", Json()), body.value("protocol", Json()));
            if (!ep_ok) return http::json_failure(*ep_msg, 400);
            Json entry = normalize_static_service_entry(body);
            const std::string service = name.get<std::string>();
            {
              auto lock = s->write_lock();
              Json services = s->static_services_section();
              services[service] = entry;
              s->set_static_services_section(services);
              s->apply_static_services_reload();
            }
            s->refresh_registry_in_background();
            s->log_config_change(http::session_user_id(ctx), "static_services upsert: " + service,
                                 Json{{"service", service}, {"entry", entry}});
            return http::Response::json(
                Json{{"success", true}, {"message", "Сервис сохранён"}, {"name", service}, {"entry", entry}});
          })),
          "upsert_static_service");

  // 12
  bp.del("/routing/static-services/<service_name>", guard(false, true, with_store([s](http::RequestContext& ctx) {
           const std::string service = ctx.param("service_name");
           {
             auto lock = s->write_lock();
             Json services = s->static_services_section();
             if (!services.contains(service)) return http::json_failure("Сервис не найден", 404);
             services.erase(service);
             s->set_static_services_section(services);
             s->apply_static_services_reload();
           }
           s->refresh_registry_in_background();
           s->log_config_change(http::session_user_id(ctx), "static_services delete: " + service, Json{{"service", service}});
           return http::Response::json(Json{{"success", true}, {"message", "Static service удалён"}});
         })),
         "delete_static_service");

  // 13
  bp.get("/routing/history", guard(true, false, with_store([s](http::RequestContext& ctx) {
           try {
             int64_t limit = http::query_int(ctx, "limit", 50);
             int64_t offset = http::query_int(ctx, "offset", 0);
             return http::Response::json(s->history().get_history(limit, offset));
           } catch (const std::exception& e) {
             log().error("Ошибка при получении истории: %s", e.what());
             return http::json_failure(e.what(), 500);
           }
         })),
         "routing_history");

  // 14
  bp.get("/routing/history/<int:version>", guard(true, false, with_store([s](http::RequestContext& ctx) {
           return http::Response::json(s->history().get_version(ctx.param_int("version").value_or(0)));
         })),
         "routing_history_version");

  // 15
  bp.post("/routing/history/<int:version>/restore", guard(true, true, with_store([s](http::RequestContext& ctx) {
            try {
              const int64_t version = ctx.param_int("version").value_or(0);
              auto lock = s->write_lock();
              Json found = s->history().get_version(version);
              if (found.value("success", false) != true) return http::Response::json(found, 404);
              Json rules = ensure_rule_ids(found.value("rules", Json::array()));
              s->save_rules_list(rules);
              s->history().save_snapshot(rules, http::session_user_id(ctx), "update",
                                         "Откат к версии " + std::to_string(version));
              return http::Response::json(Json{
                  {"success", true}, {"message", "Правила восстановлены до версии " + std::to_string(version)}});
            } catch (const std::exception& e) {
              log().error("Ошибка при откате правил: %s", e.what());
              return http::json_failure(e.what(), 500);
            }
          })),
          "restore_routing_version");
}

}  // namespace qv::gateway
