/*
 * Serves log entries from files on disk and audit records from the database, as JSON pages or as
 * an export. The log folders are fixed in the constructor; each get_logs call walks them anew,
 * reads the tail of each file within a byte budget, parses lines into uniform entries, filters,
 * sorts by time stamp and cuts out a page. The budget bytes_left_ is a member that get_logs resets
 * and read_log_file draws down, so files must be read after that reset. export_logs is built on
 * get_logs, and get_audit_logs goes to SQL instead. File, parse and query failures are logged and
 * turned into a result.
 */
#include "monitoring/log_service.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/csv_text.hpp"
#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"
#include "kernel/json_reader.hpp"

namespace qv::monitoring {

namespace fs = std::filesystem;

namespace {

// Copied by parse_log_line with "" when absent, so parsed entries share one set of keys.
const char* const kEntryFields[] = {"module", "function", "line", "exception"};
// Header and cell order of the CSV export. The exception and raw fields are not exported there.
const char* const kCsvColumns[] = {"timestamp", "level", "logger", "event", "message", "module", "function", "line"};

// The text a field of an entry shows as (values of JSON lines are kept as written).
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return py_str(v);
}

std::string field_text(const Json& entry, const char* key) { return text_of(json_member(entry, key)); }

// Letter case is ignored. "app.log", "notes.txt" and "app.log.12" pass; "app.log.1.gz" does not,
// because all that follows ".log." must be digits.
bool is_log_file_name(const std::string& name) {
  const std::string n = ascii_lower(name);
  auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
  if (ends(".log") || ends(".txt")) return true;
  // Rotated copies: app.log.1, app.log.12
  auto pos = n.rfind(".log.");
  // The second test refuses "app.log.", where all_of over an empty rest would answer true.
  if (pos == std::string::npos || pos + 5 == n.size()) return false;
  return std::all_of(n.begin() + static_cast<long>(pos + 5), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares whole path components, so "/logs-old/a" is not inside "/logs", as a plain prefix test
// would say. It works on the text of the paths alone, so both must already be canonical.
bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Lines split at LF, CR LF or a lone CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the LF of a CR LF pair, which would otherwise count as an extra empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text ending in a line break gets no empty last line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The instant of an entry's time stamp; ISO-8601 ("Z" or an offset converted, none taken as
// UTC) when it holds a "T", else "YYYY-MM-DD HH:MM:SS".
std::optional<UtcTime> entry_time(const std::string& ts) {
  if (ts.find('T') != std::string::npos) {
    auto t = parse_isoformat(ts);
    if (!t) return std::nullopt;
    return t->to_utc();
  }
  return parse_utc(ts, "%Y-%m-%d %H:%M:%S");
}

// An entry must pass every filter that is set. search_lower arrives already lowered, so that
// get_logs does that once and not per entry.
bool keep(const Json& entry, const LogFilters& f, const std::optional<std::string>& search_lower) {
  // The level must match as a whole, while the logger filter below accepts a part of the name.
  if (f.level && ascii_lower(field_text(entry, "level")) != ascii_lower(*f.level)) return false;
  if (f.logger && utf8_lower(field_text(entry, "logger")).find(utf8_lower(*f.logger)) == std::string::npos) return false;
  if (search_lower) {
    // The spaces keep a search term from matching across the end of one field and the start of the
    // next, unless the term itself contains a space there.
    const std::string hay = field_text(entry, "event") + " " + field_text(entry, "message") + " " +
                            field_text(entry, "exception") + " " + field_text(entry, "logger");
    if (utf8_lower(hay).find(*search_lower) == std::string::npos) return false;
  }
  if (f.start_time || f.end_time) {
    const std::string ts = field_text(entry, "timestamp");
    // An entry whose time stamp is empty or cannot be read is kept, whatever the time range. Both
    // ends of the range are inclusive.
    if (!ts.empty())
      if (auto t = entry_time(ts)) {
        if (f.start_time && *t < *f.start_time) return false;
        if (f.end_time && *t > *f.end_time) return false;
      }
  }
  return true;
}

}  // namespace

// The folders are worked out once, so a changed config file takes effect only with a new
// LogService.
LogService::LogService(LogServiceOptions options) : options_(std::move(options)) { dirs_ = determine_dirs(); }

fs::path LogService::resolve(const fs::path& p) const {
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path base = options_.working_dir.empty() ? fs::current_path(ec) : options_.working_dir;
  return base / p;
}

// Collects folder names as text first, the configured file's folder ahead of the usual ones, then
// turns them into distinct canonical paths. The result always has at least one folder.
std::vector<fs::path> LogService::determine_dirs() const {
  std::vector<std::string> texts;
  try {
    // The built-in default counts only when there is no config file. Once a file is loaded its
    // value replaces this one, even by null, and then no folder comes from the configuration.
    Json file = ConfigLoader::default_config()["logging"]["file"];
    std::error_code ec;
    if (!options_.config_file.empty() && fs::exists(options_.config_file, ec)) {
      ConfigLoader loader(options_.config_file);
      // Thrown to the handler below, which logs it and falls back to the working directory.
      if (!loader.load()) throw std::runtime_error("не удалось прочитать " + options_.config_file.string());
      file = loader.get("logging.file", nullptr);
    }
    if (file.is_string() && !file.get<std::string>().empty()) {
      // A bare file name such as "app.log" has an empty parent and stands for the working
      // directory.
      std::string dir = fs::path(file.get<std::string>()).parent_path().string();
      texts.push_back(dir.empty() ? "." : dir);
    }
    // A usual folder is added only if it exists; the configured one above is added regardless, and
    // find_log_files skips it while it is missing.
    for (const auto& d : options_.usual_dirs)
      if (fs::exists(resolve(d), ec) && std::find(texts.begin(), texts.end(), d) == texts.end()) texts.emplace_back(d);
    if (texts.empty()) texts.emplace_back(".");
  } catch (const std::exception& e) {
    log_.warning(std::string("Ошибка при получении директорий логов: ") + e.what());
    // Replaces whatever had been collected before the failure.
    texts = {"."};
  }
  // Different texts may name one folder ("." and the working directory's own path).
  std::vector<fs::path> dirs;
  for (const auto& t : texts) {
    std::error_code ec;
    // Accepts a path whose last parts do not exist yet. Resolving links here also gives inside()
    // the canonical root it needs.
    fs::path p = fs::weakly_canonical(resolve(t), ec);
    if (ec) p = resolve(t).lexically_normal();
    if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
  }
  return dirs;
}

// Walks each folder recursively and returns each real file once. A failure in one folder is logged
// and the next is still searched, and files found before the failure stay in the list.
std::vector<fs::path> LogService::find_log_files() const {
  std::vector<fs::path> files;
  std::set<fs::path> seen;  // a file below two folders is read once
  for (const auto& root : dirs_) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    try {
      // The limit applies to each folder separately and counts every entry met, subfolders and
      // other files included, since it bounds the walk and not the result.
      std::size_t walked = 0;
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
      if (ec) throw fs::filesystem_error("walk", root, ec);
      for (; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("walk", root, ec);
        if (++walked > options_.max_walk_entries) {
          log_.warning("Поиск логов в " + root.string() + " остановлен после " +
                       std::to_string(options_.max_walk_entries) + " записей");
          break;
        }
        if (!is_log_file_name(it->path().filename().string())) continue;
        fs::path real = it->path();
        // symlink_status looks at the entry itself; a plain status call would follow the link and
        // hide that it is one.
        auto st = it->symlink_status(ec);
        if (ec) continue;
        if (fs::is_symlink(st)) {
          // A link is accepted only when its target is a regular file below the same root, so a
          // link in the log folder cannot expose a file from elsewhere on the disk.
          real = fs::canonical(it->path(), ec);
          if (ec || !inside(real, root) || !fs::is_regular_file(real, ec)) continue;
        } else if (!fs::is_regular_file(st)) {
          continue;
        }
        // Keyed by the resolved path, so a file and a link to it, or nested roots, give one
        // result.
        if (seen.insert(real).second) files.push_back(real);
      }
    } catch (const std::exception& e) {
      log_.warning("Ошибка при поиске логов в " + root.string() + ": " + e.what());
    }
  }
  return files;
}

// Gives JSON and plain lines the same shape, so filters and exports need not tell them apart.
Json LogService::parse_log_line(const std::string& line) {
  Json record = read_json_or_discarded(line);
  // Valid JSON that is not an object, such as a bare number or an array, is treated like plain
  // text: the whole line becomes event and message at level INFO.
  if (record.is_discarded() || !record.is_object()) {
    return Json{{"timestamp", ""}, {"level", "INFO"}, {"logger", ""},  {"event", line}, {"message", line},
                {"module", ""},    {"function", ""},  {"line", ""},    {"exception", ""}, {"raw", line}};
  }
  auto get = [&](const char* key, const Json& def) { return record.contains(key) ? record[key] : def; };
  // Event and message stand in for each other: {"event": "start"} gets the message "start" as
  // well. A key that is present with null counts as present, so no default replaces it.
  Json entry{{"timestamp", get("timestamp", "")},
             {"level", get("level", "INFO")},
             {"logger", get("logger", "")},
             {"event", get("event", get("message", ""))},
             {"message", get("message", get("event", ""))}};
  for (const char* f : kEntryFields) entry[f] = get(f, "");
  entry["raw"] = line;
  return entry;
}

// Returns the entries of the file's last max_lines lines, bottom line first. A failure part way
// drops the whole file's entries instead of returning some of them.
std::vector<Json> LogService::read_log_file(const fs::path& file, std::size_t max_lines) {
  std::vector<Json> entries;
  std::error_code ec;
  if (!fs::exists(file, ec)) return entries;
  try {
    const std::uint64_t size = fs::file_size(file);
    // The smaller of the limit per file and what this request may still read. Once it reaches 0,
    // further non-empty files are skipped with a warning.
    const std::uint64_t cap = std::min(options_.max_file_bytes, bytes_left_);
    if (cap == 0 && size > 0) {
      log_.warning("Лог-файл " + file.string() + " пропущен: прочитан предельный объём логов за запрос");
      return entries;
    }
    const std::uint64_t n = std::min(size, cap);
    // The window is the end of the file, where the latest lines are. With a size of 1000 and a cap
    // of 300, start is 700 and reading begins at byte 699, for 301 bytes.
    const std::uint64_t start = size - n;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("не удалось открыть файл");
    // One byte before the window tells whether it starts on a line boundary.
    const std::uint64_t from = start > 0 ? start - 1 : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string data(static_cast<std::size_t>(n + (start - from)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // The file may have become shorter since its size was taken; this drops the unread zero bytes.
    data.resize(static_cast<std::size_t>(in.gcount()));
    bytes_left_ -= n;
    std::string_view window = data;
    if (start > 0) {
      // If the byte before the window is a line feed, the first line is whole and only that byte
      // is cut. Otherwise the window opens in the middle of a line, and everything up to the next
      // line feed goes. A window without any line feed yields nothing.
      const bool boundary = !window.empty() && window.front() == '\n';
      auto nl = window.find('\n', boundary ? 0 : 1);
      window = nl == std::string_view::npos ? std::string_view() : window.substr(nl + 1);
      log_.warning("Лог-файл " + file.string() + " прочитан частично: последние " + std::to_string(n) + " из " +
                   std::to_string(size) + " байт");
    }
    // Invalid bytes are removed before the text reaches the JSON parser and the results. The lines
    // below are views into this string.
    const std::string text = utf8_drop_invalid(window);
    auto lines = split_lines(text);
    // Blank lines are counted here and skipped only afterwards, so fewer than max_lines entries
    // may come back.
    std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      auto line = strip_ascii_space(lines[i]);
      if (!line.empty()) entries.push_back(parse_log_line(std::string(line)));
    }
    // Bottom line first, which the stable sort in get_logs keeps for entries with equal time
    // stamps.
    std::reverse(entries.begin(), entries.end());
  } catch (const std::exception& e) {
    log_.error("Ошибка при чтении лог-файла " + file.string() + ": " + e.what());
    entries.clear();
  }
  return entries;
}

// A limit below 1 becomes 1000 and a negative offset 0. Here total is the number of matching
// entries among the lines read, which may be fewer than the files hold.
Json LogService::get_logs(const LogFilters& filters, std::int64_t limit, std::int64_t offset) {
  if (limit < 1) limit = 1000;
  if (offset < 0) offset = 0;
  try {
    bytes_left_ = options_.max_request_bytes;
    // Twice the limit per file, taken before filtering: a limit of 1000 reads the last 2000 lines
    // of each file. The comparison avoids overflow in the doubling.
    const std::size_t max_lines = static_cast<std::uint64_t>(limit) > std::numeric_limits<std::size_t>::max() / 2
                                      ? std::numeric_limits<std::size_t>::max()
                                      : static_cast<std::size_t>(limit) * 2;
    std::optional<std::string> search;
    if (filters.search) search = utf8_lower(*filters.search);
    std::vector<Json> kept;
    for (const auto& file : find_log_files())
      for (auto& entry : read_log_file(file, max_lines))
        if (keep(entry, filters, search)) kept.push_back(std::move(entry));
    // Newest first by the text of the time stamp; entries without one go last.
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(kept.size());
    // Pairs of time stamp and index are sorted, so the entries themselves stay in place and each
    // stamp is extracted once.
    for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(field_text(kept[i], "timestamp"), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json page = Json::array();
    const auto total = static_cast<std::int64_t>(kept.size());
    // Written as i - offset < limit because offset + limit could overflow for very large
    // arguments. Each index occurs once in order, so moving the entry out is fine.
    for (std::int64_t i = offset; i < total && i - offset < limit; ++i)
      page.push_back(std::move(kept[order[static_cast<std::size_t>(i)].second]));
    return Json{{"success", true}, {"logs", std::move(page)}, {"total", total}, {"limit", limit}, {"offset", offset}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при получении логов: ") + e.what());
    return Json{{"success", false}, {"error", e.what()}, {"logs", Json::array()}, {"total", 0}};
  }
}

// The format is matched without regard to letter case. Errors come back as a text/plain body, so
// the caller gets an Export in either case.
LogService::Export LogService::export_logs(const std::string& format, const LogFilters& filters) {
  Json result = get_logs(filters, 100000, 0);
  // When get_logs reports failure the export goes on with no entries, giving an empty document
  // rather than an error text.
  const Json logs = json_truthy(json_member(result, "success")) ? result["logs"] : Json::array();
  try {
    const std::string f = ascii_lower(format);
    if (f == "json") return {"application/json", py_json_dumps(logs, {.ensure_ascii = false, .indent = 2})};
    if (f == "csv") {
      std::string out;
      // With no entries the CSV is completely empty, without even the header.
      if (!logs.empty()) out = csv_row(std::vector<std::string>(std::begin(kCsvColumns), std::end(kCsvColumns)));
      for (const auto& e : logs) {
        std::vector<std::string> row;
        for (const char* c : kCsvColumns) row.push_back(field_text(e, c));
        out += csv_row(row);
      }
      return {"text/csv", std::move(out)};
    }
    if (f == "txt") {
      std::string out;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        const Json& e = logs[i];
        // The line break goes before each entry but the first, so the text does not end in one.
        out += (i ? "\n" : "") + std::string("[") + field_text(e, "timestamp") + "] [" + field_text(e, "level") + "] [" +
               field_text(e, "logger") + "] " + field_text(e, "message");
      }
      return {"text/plain", std::move(out)};
    }
    // Caught just below, so an unknown format reaches the caller as an error text and not as an
    // exception.
    throw std::invalid_argument("Неподдерживаемый формат: " + format);
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при экспорте логов: ") + e.what());
    return {"text/plain", std::string("Ошибка экспорта: ") + e.what()};
  }
}

// Runs two statements with the same conditions, one for the total and one for the page, so total
// covers all matching rows and not just those returned.
Json LogService::get_audit_logs(const AuditFilters& filters, std::int64_t limit, std::int64_t offset) {
  if (limit < 1) limit = 1000;
  if (offset < 0) offset = 0;
  try {
    std::string where;
    Json params = Json::object();
    // Adds a condition together with its parameter. Condition texts are literals from this method,
    // and the filter values travel only as bound parameters.
    auto add = [&](const std::string& condition, const char* name, Json value) {
      where += (where.empty() ? " WHERE " : " AND ") + condition;
      params[name] = std::move(value);
    };
    // A user id of 0 means no filter on the user.
    if (filters.user_id && *filters.user_id != 0) add("h.user_id = :user_id", "user_id", *filters.user_id);
    if (filters.action_type) add("h.action_type = :action_type", "action_type", *filters.action_type);
    if (filters.resource_type) add("h.resource_type = :resource_type", "resource_type", *filters.resource_type);
    if (filters.start_time) add("h.created_at >= :start_time", "start_time", db::sql_datetime(*filters.start_time));
    if (filters.end_time) add("h.created_at <= :end_time", "end_time", db::sql_datetime(*filters.end_time));

    // A configured engine takes precedence over the common session.
    db::Session s = options_.engine ? db::Session(options_.engine) : db::get_session();
    auto count = s.execute("SELECT COUNT(*) AS n FROM user_action_history h" + where, params);
    // A copy, because the count statement has no :limit or :offset placeholder.
    Json page_params = params;
    page_params["limit"] = limit;
    page_params["offset"] = offset;
    // The left join keeps records whose user no longer exists or was never set, with a null
    // username. The id as second sort key fixes the order of rows with the same created_at, so
    // that pages do not overlap or skip rows while the table is unchanged.
    auto rows = s.execute(
        "SELECT h.id, h.created_at, h.user_id, u.username, h.action_type, h.resource_type, h.resource_id, "
        "h.description, h.ip_address, h.user_agent, h.success, h.error_message FROM user_action_history h "
        "LEFT JOIN users u ON u.id = h.user_id" +
            where + " ORDER BY h.created_at DESC, h.id DESC LIMIT :limit OFFSET :offset",
        page_params);
    s.commit();
    // An absent column value becomes JSON null, not an empty string or 0; success gets the same
    // treatment below, so null stays distinct from false.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
    Json logs = Json::array();
    for (const auto& row : rows.rows) {
      auto created = db::row_opt_time(row, "created_at");
      logs.push_back(Json{{"id", db::row_int(row, "id")},
                          {"timestamp", created ? Json(isoformat(*created)) : Json()},
                          {"user_id", opt(db::row_opt_int(row, "user_id"))},
                          {"username", opt(db::row_opt_text(row, "username"))},
                          {"action_type", opt(db::row_opt_text(row, "action_type"))},
                          {"resource_type", opt(db::row_opt_text(row, "resource_type"))},
                          {"resource_id", opt(db::row_opt_int(row, "resource_id"))},
                          {"description", opt(db::row_opt_text(row, "description"))},
                          {"ip_address", opt(db::row_opt_text(row, "ip_address"))},
                          {"user_agent", opt(db::row_opt_text(row, "user_agent"))},
                          {"success", db::row_value(row, "success").is_null() ? Json() : Json(db::row_bool(row, "success"))},
                          {"error_message", opt(db::row_opt_text(row, "error_message"))}});
    }
    const std::int64_t total = count.first() ? db::row_int(*count.first(), "n") : 0;
    return Json{{"success", true}, {"logs", std::move(logs)}, {"total", total}, {"limit", limit}, {"offset", offset}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при получении логов аудита: ") + e.what());
    // Same keys as the failure result of get_logs, so callers can handle both alike.
    return Json{{"success", false}, {"error", e.what()}, {"logs", Json::array()}, {"total", 0}};
  }
}

}  // namespace qv::monitoring
