/*
 * Keeps cards, publishers, source policies and refresh times in MySQL tables and reads market
 * events from audit_log. Methods that query the database first call ensure_schema, then run their
 * statements through in_market_session, which commits them or rolls back. Reads turn a database
 * error into a cautious answer such as stale, unverified, not allowed or empty, and the catalogue
 * writes report false; the publisher and policy upserts let the exception reach the caller.
 * Written times come from the store's clock, and "newest" in the queries depends on them.
 */
#include "market/market_db_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv::market {
namespace {

Logger store_log() { return Logger("quillvane.market.store"); }

// Write times keep microseconds: "newest" must be the latest write even within one second. Ids
// compare exactly (binary collation); texts are utf8mb4 whatever the database's default.
constexpr const char* kMarketTableOptions = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// The unique key is what turns a repeated insert into an update, leaving one row per artifact,
// type and channel. payload_json is the card handed back to readers; the other card columns are
// copies of its fields for SQL to filter on. Their lengths must match the cuts made in
// upsert_catalog_entry.
constexpr const char* kMarketCatalogTable = R"(CREATE TABLE IF NOT EXISTS market_catalog_cache (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  artifact_id VARCHAR(255) NOT NULL,
  artifact_type VARCHAR(32) NOT NULL,
  channel VARCHAR(16) NOT NULL DEFAULT 'stable',
  payload_json LONGTEXT NOT NULL,
  title VARCHAR(512) NULL,
  pricing_model VARCHAR(32) NULL,
  install_status VARCHAR(32) NULL,
  publisher_id VARCHAR(255) NULL,
  is_compatible BOOLEAN NULL DEFAULT 0,
  updated_at DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6),
  UNIQUE KEY uq_market_catalog_identity (artifact_id, artifact_type, channel)
))";
// last_checked_at holds whole seconds, unlike updated_at, so its writer drops the fraction first.
constexpr const char* kMarketPublishersTable = R"(CREATE TABLE IF NOT EXISTS market_publishers (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  publisher_id VARCHAR(255) NOT NULL UNIQUE,
  trust_profile VARCHAR(32) NOT NULL DEFAULT 'unverified',
  last_checked_at DATETIME NULL,
  updated_at DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6)
))";
// action belongs to the unique key, so one host and type can hold an "allow" row and another
// action's row side by side; the host check goes by the newest.
constexpr const char* kMarketPoliciesTable = R"(CREATE TABLE IF NOT EXISTS market_source_policies (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  host VARCHAR(255) NOT NULL,
  artifact_type VARCHAR(32) NOT NULL DEFAULT 'module',
  action VARCHAR(16) NOT NULL DEFAULT 'allow',
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  updated_at DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6),
  UNIQUE KEY uq_market_policy_scope (host, artifact_type, action)
))";
// The refresh time keeps microseconds too, so that a channel is fresh for its whole TTL.
constexpr const char* kMarketMetaTable = R"(CREATE TABLE IF NOT EXISTS market_cache_meta (
  channel VARCHAR(16) PRIMARY KEY,
  refreshed_at DATETIME(6) NOT NULL,
  updated_at DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6)
))";

std::string card_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A card field as column text: a non-empty text as it is, other non-null scalars as JSON text,
// else the fallback; cut to the column's characters.
std::string card_column_text(const Json& payload, const char* key, std::string_view fallback, std::size_t chars) {
  const Json& v = json_member(payload, key);
  std::string text;
  if (v.is_string())
    text = v.get<std::string>();
  else if (v.is_number() || v.is_boolean())
    text = card_json_text(v);
  // A title of 7 is kept as "7", while an empty, null, map or list title ends up here and takes
  // the fallback.
  if (text.empty()) text = std::string(fallback);
  return std::string(utf8_prefix(text, chars));
}

std::optional<std::string> iso_to_second(const Json& row, const char* column) {
  auto t = db::row_opt_time(row, column);
  if (!t) return std::nullopt;
  // Rounds down, so 09:30:15.9 is shown as 09:30:15 and not as a second that had not yet begun.
  return isoformat(std::chrono::floor<std::chrono::seconds>(*t));
}

// LIMIT and OFFSET of a page: no negative count, no offset past the largest number.
void bind_market_page(Json& params, std::int64_t page, std::int64_t per_page) {
  const std::int64_t limit = std::max<std::int64_t>(0, per_page);
  const std::int64_t skipped_pages = std::max<std::int64_t>(0, page - 1);
  std::int64_t offset = 0;
  // Page 3 at 20 per page gives offset 40; page 0 or below gives 0. The division tests for
  // overflow before multiplying, because signed overflow is undefined, and limit > 0 keeps that
  // division valid.
  if (limit > 0 && skipped_pages > 0)
    offset = skipped_pages > std::numeric_limits<std::int64_t>::max() / limit ? std::numeric_limits<std::int64_t>::max()
                                                                               : skipped_pages * limit;
  params["limit"] = limit;
  params["offset"] = offset;
}

// The query must name its count "n"; a result without rows counts as 0.
std::int64_t count_column(const db::SessionResult& r) {
  const Json* row = r.first();
  return row ? db::row_int(*row, "n", 0) : 0;
}

// A statement run in a session of its own: committed on success, rolled back and rethrown on
// failure; the session is closed either way.
template <class F>
auto in_market_session(const std::shared_ptr<db::OrmEngine>& engine, F&& work) {
  db::Session s = db::session_on(engine);
  try {
    // A void result cannot be stored in a variable, so work that returns nothing needs a branch of
    // its own.
    if constexpr (std::is_void_v<decltype(work(s))>) {
      work(s);
      s.commit();
    } else {
      // The result outlives the session, so work must return data that does not depend on it. The
      // caller receives it after a successful commit; if the commit throws, the result is dropped.
      auto result = work(s);
      s.commit();
      return result;
    }
  } catch (...) {
    // A failing rollback is swallowed so that the throw below passes on the original error and not
    // the rollback's.
    try {
      s.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

Json Publisher::to_json() const {
  return {{"publisher_id", publisher_id},
          {"trust_profile", trust_profile},
          {"last_checked_at", last_checked_at ? Json(*last_checked_at) : Json(nullptr)}};
}

Json SourcePolicy::to_json() const {
  return {{"host", host},
          {"artifact_type", artifact_type},
          {"action", action},
          {"enabled", enabled},
          {"updated_at", updated_at ? Json(*updated_at) : Json(nullptr)}};
}

Json MarketSecurityEvent::to_json() const {
  // Generic over the optional's type, since user_id is a number and the others are texts.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"id", id},
          {"action", action},
          {"result", result},
          {"user_id", opt(user_id)},
          {"username", opt(username)},
          {"artifact_id", opt(artifact_id)},
          {"details", opt(details)},
          {"metadata", metadata},
          {"created_at", opt(created_at)}};
}

// The fallback is settled here, so the methods can dereference clock_ without testing it.
MarketDbStore::MarketDbStore(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

bool MarketDbStore::schema_ready() const {
  std::lock_guard lk(schema_mu_);
  return schema_ready_;
}

void MarketDbStore::ensure_schema() {
  // Held while the tables are created, so concurrent first calls on one store wait instead of
  // repeating the statements.
  std::lock_guard lk(schema_mu_);
  if (schema_ready_) return;
  try {
    in_market_session(engine_, [](db::Session& s) {
      for (const char* table : {kMarketCatalogTable, kMarketPublishersTable, kMarketPoliciesTable, kMarketMetaTable})
        s.execute(std::string(table) + kMarketTableOptions);
    });
    // Set after the session has committed. A failure leaves it false and is merely logged, so the
    // next call tries again; IF NOT EXISTS lets that retry pass over tables already made.
    schema_ready_ = true;
  } catch (const std::exception& e) {
    store_log().warning("Failed to ensure market schema: " + std::string(e.what()));
  }
}

std::string MarketDbStore::now_column() const { return db::sql_datetime(utc_now(*clock_)); }

// ---- catalogue cache ----

bool MarketDbStore::upsert_catalog_entry(const std::string& artifact_id, const std::string& artifact_type,
                                         const std::string& channel, const Json& payload) {
  ensure_schema();
  try {
    const Json& compat = json_member(payload, "compatibility");
    const Json& compatible = json_member(compat, "is_compatible");
    // Built inside the try, so a failed conversion also ends as false. The row's identity comes
    // from the arguments, not from the payload's own fields.
    Json params = {{"artifact_id", artifact_id},
                   {"artifact_type", artifact_type},
                   {"channel", channel},
                   {"payload_json", card_json_text(payload)},
                   {"title", card_column_text(payload, "title", artifact_id, 512)},
                   {"pricing_model", card_column_text(payload, "pricing_model", "free", 32)},
                   {"install_status", card_column_text(payload, "install_status", "not_installed", 32)},
                   {"publisher_id", card_column_text(payload, "publisher_id", "", 255)},
                   {"is_compatible", compatible.is_boolean() && compatible.get<bool>() ? 1 : 0},
                   {"updated_at", now_column()}};
    // Writing the same artifact again keeps the row and its id but replaces the card and moves
    // updated_at, which puts it at the front of the newest-first listing.
    in_market_session(engine_, [&](db::Session& s) {
      s.execute(
          "INSERT INTO market_catalog_cache (artifact_id, artifact_type, channel, payload_json, title, "
          "pricing_model, install_status, publisher_id, is_compatible, updated_at) VALUES (:artifact_id, "
          ":artifact_type, :channel, :payload_json, :title, :pricing_model, :install_status, :publisher_id, "
          ":is_compatible, :updated_at) ON DUPLICATE KEY UPDATE payload_json = VALUES(payload_json), "
          "title = VALUES(title), pricing_model = VALUES(pricing_model), install_status = VALUES(install_status), "
          "publisher_id = VALUES(publisher_id), is_compatible = VALUES(is_compatible), "
          "updated_at = VALUES(updated_at)",
          params);
    });
    return true;
  } catch (const std::exception&) {
    // The caller learns of the failure through this value alone; the refresh uses it to leave the
    // channel unmarked.
    return false;
  }
}

bool MarketDbStore::touch_cache_channel(const std::string& channel) {
  ensure_schema();
  try {
    // Read once so that both columns hold the same instant.
    const std::string now = now_column();
    in_market_session(engine_, [&](db::Session& s) {
      s.execute(
          "INSERT INTO market_cache_meta (channel, refreshed_at, updated_at) VALUES (:channel, :refreshed_at, "
          ":updated_at) ON DUPLICATE KEY UPDATE refreshed_at = VALUES(refreshed_at), updated_at = VALUES(updated_at)",
          {{"channel", channel}, {"refreshed_at", now}, {"updated_at", now}});
    });
    return true;
  } catch (const std::exception&) {
    // An earlier refresh time, if there is one, then stays in force.
    return false;
  }
}

bool MarketDbStore::is_cache_stale(const std::string& channel, std::int64_t ttl_seconds) {
  ensure_schema();
  try {
    auto rows = in_market_session(engine_, [&](db::Session& s) {
      return s.execute("SELECT refreshed_at FROM market_cache_meta WHERE channel = :channel",
                       {{"channel", channel}});
    });
    const Json* row = rows.first();
    // A channel without a refresh time has not been marked by any refresh yet, so it counts as
    // stale.
    if (!row) return true;
    auto refreshed = db::row_opt_time(*row, "refreshed_at");
    if (!refreshed) return true;
    // The comparison is strict: with a TTL of 300, an age of exactly 300 seconds is still fresh. A
    // TTL of 0 or -1 acts as one second.
    return utc_now(*clock_) - *refreshed > std::chrono::seconds(std::max<std::int64_t>(1, ttl_seconds));
  } catch (const std::exception&) {
    // When the age cannot be read, stale is the answer that leads callers to refresh instead of
    // trusting the cache.
    return true;
  }
}

std::int64_t MarketDbStore::count_catalog_entries(const std::string& channel) {
  ensure_schema();
  try {
    return count_column(in_market_session(engine_, [&](db::Session& s) {
      return s.execute("SELECT COUNT(*) AS n FROM market_catalog_cache WHERE channel = :channel",
                       {{"channel", channel}});
    }));
  } catch (const std::exception&) {
    // Zero makes the freshness checks treat the channel as empty, so an error here also leads to a
    // refresh.
    return 0;
  }
}

CatalogPage MarketDbStore::list_catalog_entries(const std::string& channel, const CatalogListFilter& f) {
  ensure_schema();
  // The condition grows from fixed fragments, while the filter's values travel as bound
  // parameters. Both queries below share it, so the total and the items follow the same filter.
  std::string where = " WHERE channel = :channel";
  Json params = {{"channel", channel}};
  const std::string_view query = strip_ascii_space(f.query);
  // The table's binary collation is case-sensitive, hence LOWER on both sides. A query of blanks
  // adds no condition.
  if (!query.empty()) {
    // The query's "%" and "_" stay wildcards.
    where += " AND (LOWER(title) LIKE LOWER(:query) OR LOWER(artifact_id) LIKE LOWER(:query))";
    params["query"] = "%" + std::string(query) + "%";
  }
  if (!f.artifact_type.empty()) {
    where += " AND artifact_type = :artifact_type";
    params["artifact_type"] = f.artifact_type;
  }
  if (f.install_status == "in_progress") {
    // Without active jobs nothing can match, and an empty IN () would be a syntax error in MySQL.
    if (!f.in_progress_ids || f.in_progress_ids->empty()) return {};
    where += " AND artifact_id IN (";
    // Each id gets its own placeholder: two ids give "IN (:in_progress_0, :in_progress_1)". A
    // repeated id is bound twice but does not repeat rows.
    for (std::size_t i = 0; i < f.in_progress_ids->size(); ++i) {
      const std::string name = "in_progress_" + std::to_string(i);
      where += (i ? ", :" : ":") + name;
      params[name] = (*f.in_progress_ids)[i];
    }
    where += ")";
  } else if (!f.install_status.empty()) {
    where += " AND install_status = :install_status";
    params["install_status"] = f.install_status;
  }
  if (!f.publisher_id.empty()) {
    where += " AND publisher_id = :publisher_id";
    params["publisher_id"] = f.publisher_id;
  }
  if (!f.pricing_model.empty()) {
    where += " AND LOWER(pricing_model) = LOWER(:pricing_model)";
    params["pricing_model"] = f.pricing_model;
  }
  // A row whose flag is NULL counts as blocked; a value other than these two adds no condition.
  if (f.compatibility == "compatible")
    where += " AND is_compatible = 1";
  else if (f.compatibility == "blocked")
    where += " AND (is_compatible = 0 OR is_compatible IS NULL)";
  try {
    CatalogPage page;
    db::SessionResult rows = in_market_session(engine_, [&](db::Session& s) {
      page.total = count_column(s.execute("SELECT COUNT(*) AS n FROM market_catalog_cache" + where, params));
      // The page bounds go into a copy because the count statement has no :limit or :offset.
      Json paged = params;
      bind_market_page(paged, f.page, f.per_page);
      // id breaks ties between equal times, so rows keep a fixed order from one page to the next.
      return s.execute("SELECT payload_json FROM market_catalog_cache" + where +
                           " ORDER BY updated_at DESC, id DESC LIMIT :limit OFFSET :offset",
                       paged);
    });
    for (const Json& row : rows.rows) {
      const Json& text = db::row_value(row, "payload_json");
      // Rows whose payload is not a readable map are skipped, so a page may hold fewer items than
      // per_page while total still counts them.
      if (!text.is_string()) continue;
      auto card = read_json(text.get_ref<const std::string&>());
      if (card && card->is_object()) page.items.push_back(std::move(*card));
    }
    return page;
  } catch (const std::exception&) {
    return {};
  }
}

// ---- publishers ----

Publisher MarketDbStore::get_publisher_info(const std::string& publisher_id) {
  ensure_schema();
  Publisher p;
  p.publisher_id = publisher_id;
  try {
    auto rows = in_market_session(engine_, [&](db::Session& s) {
      return s.execute("SELECT trust_profile, last_checked_at FROM market_publishers WHERE publisher_id = :id",
                       {{"id", publisher_id}});
    });
    if (const Json* row = rows.first()) {
      std::string trust = db::row_text(*row, "trust_profile");
      // An empty stored profile leaves the struct's default in place, as does a publisher without
      // a row.
      if (!trust.empty()) p.trust_profile = std::move(trust);
      p.last_checked_at = iso_to_second(*row, "last_checked_at");
    }
  } catch (const std::exception&) {
    // Built afresh because p may already carry the stored profile when reading the time fails; an
    // error must not leave a half-read record.
    return Publisher{publisher_id, "unverified", std::nullopt};
  }
  return p;
}

std::string MarketDbStore::get_publisher_trust(const std::string& publisher_id) {
  ensure_schema();
  try {
    auto rows = in_market_session(engine_, [&](db::Session& s) {
      return s.execute("SELECT trust_profile FROM market_publishers WHERE publisher_id = :id",
                       {{"id", publisher_id}});
    });
    if (const Json* row = rows.first()) {
      std::string trust = db::row_text(*row, "trust_profile");
      if (!trust.empty()) return trust;
    }
  } catch (const std::exception&) {
  }
  // Reached on a missing row, an empty profile and a database error alike.
  return "unverified";
}

void MarketDbStore::upsert_publisher_trust(const std::string& publisher_id, const std::string& trust_profile) {
  ensure_schema();
  // One reading serves both columns. MySQL rounds a fraction stored in a plain DATETIME, so the
  // check time is floored first: 10:00:00.7 stays 10:00:00 instead of becoming 10:00:01.
  const UtcTime now = utc_now(*clock_);
  in_market_session(engine_, [&](db::Session& s) {
    s.execute(
        "INSERT INTO market_publishers (publisher_id, trust_profile, last_checked_at, updated_at) VALUES (:id, "
        ":trust, :checked, :updated) ON DUPLICATE KEY UPDATE trust_profile = VALUES(trust_profile), "
        "last_checked_at = VALUES(last_checked_at), updated_at = VALUES(updated_at)",
        {{"id", publisher_id},
         {"trust", trust_profile},
         {"checked", db::sql_datetime(std::chrono::floor<std::chrono::seconds>(now))},
         {"updated", db::sql_datetime(now)}});
  });
}

// ---- source policies ----

bool MarketDbStore::is_third_party_host_allowed(const std::string& host, const std::string& artifact_type) {
  ensure_schema();
  try {
    // Rows for the exact type and for 'any' compete on time alone: an "allow" for 'any' from 10:00
    // loses to a "deny" for the type from 11:00.
    auto rows = in_market_session(engine_, [&](db::Session& s) {
      return s.execute(
          "SELECT action, enabled FROM market_source_policies WHERE host = :host AND artifact_type IN (:type, 'any') "
          "ORDER BY updated_at DESC, id DESC LIMIT 1",
          {{"host", host}, {"type", artifact_type}});
    });
    const Json* row = rows.first();
    // No row means refusal. A disabled newest row refuses too, without falling back to an older
    // one.
    if (!row || !db::row_bool(*row, "enabled", false)) return false;
    return ascii_lower(strip_ascii_space(db::row_text(*row, "action"))) == "allow";
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<SourcePolicy> MarketDbStore::list_source_policies() {
  ensure_schema();
  std::vector<SourcePolicy> out;
  try {
    auto rows = in_market_session(engine_, [](db::Session& s) {
      // The same order as in the host check, so among the rows that apply to a host and type, the
      // first listed is the one that decides.
      return s.execute(
          "SELECT host, artifact_type, action, enabled, updated_at FROM market_source_policies "
          "ORDER BY updated_at DESC, id DESC");
    });
    for (const Json& row : rows.rows)
      out.push_back(SourcePolicy{db::row_text(row, "host"), db::row_text(row, "artifact_type"),
                                 db::row_text(row, "action"), db::row_bool(row, "enabled", false),
                                 iso_to_second(row, "updated_at")});
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

void MarketDbStore::upsert_source_policy(const std::string& host, const std::string& artifact_type,
                                         const std::string& action, const Json& enabled) {
  ensure_schema();
  const std::string now = now_column();
  // Changing a host from "allow" to another action adds a second row instead of altering the
  // first, and the new row decides by its later time. Repeating an upsert moves updated_at even
  // when enabled stays the same, so that row becomes the newest.
  in_market_session(engine_, [&](db::Session& s) {
    s.execute(
        "INSERT INTO market_source_policies (host, artifact_type, action, enabled, updated_at) VALUES (:host, "
        ":type, :action, :enabled, :updated) ON DUPLICATE KEY UPDATE enabled = VALUES(enabled), "
        "updated_at = VALUES(updated_at)",
        {{"host", host}, {"type", artifact_type}, {"action", action}, {"enabled", json_flag(enabled) ? 1 : 0},
         {"updated", now}});
  });
}

// ---- security events and probe ----

SecurityEventPage MarketDbStore::list_security_events(const SecurityEventFilter& f) {
  ensure_schema();
  // Limits the listing to market actions; in LIKE the dot is literal and the % matches the rest.
  std::string where = " WHERE action LIKE :prefix";
  Json params = {{"prefix", "market.%"}};
  // Adds a condition when the value is not empty; name must equal the placeholder written in the
  // condition, or the parameter stays unbound.
  auto equal = [&](const std::string& value, const char* condition, const char* name) {
    if (value.empty()) return;
    where += condition;
    params[name] = value;
  };
  equal(f.artifact_id, " AND resource_id = :artifact_id", "artifact_id");
  equal(f.result, " AND result = :result", "result");
  db::and_where(where, params, f.date_from, "created_at >= :date_from", "date_from");
  db::and_where(where, params, f.date_to, "created_at <= :date_to", "date_to");
  try {
    SecurityEventPage page;
    db::SessionResult rows = in_market_session(engine_, [&](db::Session& s) {
      // The audit logger's own table, made when the security events are read first.
      s.execute(std::string(db::AUDIT_LOG_LOGGER_DDL));
      page.total = count_column(s.execute("SELECT COUNT(*) AS n FROM audit_log" + where, params));
      // The extra bounds stay out of params, which the count above uses without them.
      Json paged = params;
      bind_market_page(paged, f.page, f.per_page);
      return s.execute(
          "SELECT id, action, result, user_id, username, resource_id, details, metadata, created_at FROM audit_log" +
              where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset",
          paged);
    });
    for (const Json& row : rows.rows) {
      MarketSecurityEvent e;
      e.id = db::row_int(row, "id", 0);
      e.action = db::row_text(row, "action");
      e.result = db::row_text(row, "result");
      e.user_id = db::row_opt_int(row, "user_id");
      e.username = db::row_opt_text(row, "username");
      e.artifact_id = db::row_opt_text(row, "resource_id");
      e.details = db::row_opt_text(row, "details");
      const Json& meta = db::row_value(row, "metadata");
      // The metadata may arrive as a parsed map or as JSON text, and both are accepted. Other
      // values leave the event's default metadata.
      if (meta.is_object()) {
        e.metadata = meta;
      } else if (meta.is_string()) {
        auto parsed = read_json(meta.get_ref<const std::string&>());
        if (parsed && parsed->is_object()) e.metadata = std::move(*parsed);
      }
      e.created_at = iso_to_second(row, "created_at");
      if (!f.publisher_id.empty()) {
        // A numeric id of 42 compares as "42". A null id gives "", which cannot equal the
        // non-empty filter, so the event is left out.
        const Json& pid = json_member(e.metadata, "publisher_id");
        const std::string pid_text =
            pid.is_string() ? pid.get<std::string>() : pid.is_null() ? std::string() : card_json_text(pid);
        if (pid_text != f.publisher_id) continue;
      }
      page.items.push_back(std::move(e));
    }
    return page;
  } catch (const std::exception&) {
    return {};
  }
}

std::pair<bool, std::string> MarketDbStore::probe_market_tables() {
  ensure_schema();
  try {
    // An empty table passes, since the query just has to run. The first failing table ends the
    // loop and its error text is what the caller gets, because ensure_schema logs its own failures
    // without throwing.
    in_market_session(engine_, [](db::Session& s) {
      for (const char* table : {"market_catalog_cache", "market_publishers", "market_source_policies"})
        s.execute(std::string("SELECT 1 FROM ") + table + " LIMIT 1");
    });
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace qv::market
