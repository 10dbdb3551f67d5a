/*
 * Collects routes, blueprints, hooks and settings in a mutable state under a lock, and runs
 * requests against a read-only snapshot built from it. A registration that affects requests raises
 * a version and marks the state dirty; the next call for a snapshot then rebuilds it, while
 * requests already running keep the one they started with. Blueprints only gather entries until
 * they are registered, when their tree is flattened into routes with full rules and dotted names.
 * A request is routed first, then passes the preflight check, the before hooks and the handler.
 * Errors become replies, and the after hooks, CORS headers and session cookie finish the reply.
 */
#include "http/app.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/detail/app_state.hpp"
#include "http/template.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::http {

using detail::AppSnapshot;
using detail::AppState;
using detail::BlueprintScope;
using detail::CompiledRoute;

namespace {

// The separator goes in only once there is some output, so leading empty items leave no trace:
// {"", "a"} gives "a", while {"a", ""} still ends with the separator.
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Leaves exactly one slash at the seam when the rule has at most one in front: "/api/" with
// "users" gives "/api/users". An empty rule means the prefix itself, so "/api" with "" gives
// "/api", but with "/" it gives "/api/". Two empty parts give "/".
std::string join_prefix(std::string_view prefix, std::string_view rule) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (rule.empty()) return p.empty() ? "/" : p;
  if (rule.front() != '/') p += '/';
  p += rule;
  return p;
}

// Upper-cases the names and drops duplicates, keeping first-seen order. An empty list means GET,
// and GET brings HEAD with it: {"get", "Post", "GET"} becomes GET, POST, HEAD.
std::vector<std::string> normalise_methods(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (std::string m : in) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  if (out.empty()) out.push_back("GET");
  if (std::find(out.begin(), out.end(), "GET") != out.end() && std::find(out.begin(), out.end(), "HEAD") == out.end()) {
    out.push_back("HEAD");
  }
  return out;
}

Logger& app_log() {
  static Logger log("http.app");
  return log;
}

}  // namespace

// ---- Blueprint ----

Blueprint::Blueprint(std::string name, std::string url_prefix) : name_(std::move(name)), prefix_(std::move(url_prefix)) {
  // The dot separates the levels of nested names. snapshot() finds the parents of "admin.users" by
  // cutting at the last dot, so a dot inside a single name would be read as a level of its own.
  if (name_.empty() || name_.find('.') != std::string::npos) {
    throw std::invalid_argument("Blueprint name must be non-empty and without '.': " + name_);
  }
}

void Blueprint::route(std::string rule, std::vector<std::string> methods, Handler handler, std::string endpoint) {
  RouteSpec s;
  s.rule = std::move(rule);
  s.methods = std::move(methods);
  s.handler = std::move(handler);
  s.endpoint = std::move(endpoint);
  add_route(std::move(s));
}

void Blueprint::add_route(RouteSpec spec) {
  // The spec is stored with its empty rule unchanged; "/" stands in only for this check. Kept
  // empty, the rule later joins to the bare prefix, without a trailing slash.
  detail::parse_rule(spec.rule.empty() ? "/" : spec.rule);  // fail early on a malformed rule
  routes_.push_back(std::move(spec));
}

void Blueprint::before_request(BeforeHook fn, HookMode mode) { before_.push_back({std::move(fn), mode}); }
void Blueprint::after_request(AfterHook fn, HookMode mode) { after_.push_back({std::move(fn), mode}); }
void Blueprint::error_handler(int status, ErrorHandler fn) { errors_.by_status[status] = std::move(fn); }
void Blueprint::error_handler_any(ErrorHandler fn) { errors_.any = std::move(fn); }

// Nothing is resolved here: App::register_blueprint walks the children and joins the prefixes.
// Without a url_prefix the child's own prefix applies; a given one replaces it, even when empty.
void Blueprint::register_blueprint(const Blueprint& child, std::optional<std::string> url_prefix) {
  children_.emplace_back(child, std::move(url_prefix));
}

// ---- RequestContext ----

RequestContext::RequestContext(Request& request, const std::shared_ptr<const AppSnapshot>& snapshot, RequestRoom& room,
                               Runtime* runtime)
    : request_(request), snapshot_(snapshot.get()), runtime_(runtime), room_(room) {}
RequestContext::~RequestContext() = default;

App& RequestContext::app() const { return *snapshot_->app; }

// A missing parameter and one with an empty value look the same to the caller. The result refers
// into the request's room or to a shared empty string, so it must not be kept beyond the request.
const std::string& RequestContext::param(std::string_view name) const {
  static const std::string empty;
  for (const auto& [k, v] : room_.params) {
    if (k == name) return v;
  }
  return empty;
}

// Accepts digits only, so "-5", "+5" and "" give nullopt, while "007" gives 7. The limit of 18
// digits keeps the largest value, 999999999999999999, below the long long maximum of about
// 9.22e18, so stoll cannot overflow.
std::optional<long long> RequestContext::param_int(std::string_view name) const {
  const std::string& v = param(name);
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(v);
}

const std::string& RequestContext::endpoint() const {
  static const std::string empty;
  return route_ ? route_->spec.endpoint : empty;
}

const std::string& RequestContext::blueprint() const {
  static const std::string empty;
  return route_ ? route_->blueprint : empty;
}

// The first call reads and verifies the cookie, and later calls return the same object. A missing
// cookie, or one that fails verification, starts an empty session instead of raising an error.
Session& RequestContext::session() {
  std::optional<Session>& session = extras().session;
  if (!session) {
    const auto& settings = snapshot_->session;
    const std::string* cookie = request_.cookies().find(settings.cookie_name);
    std::optional<Json> data;
    if (cookie) data = verify_session(*cookie, settings.secret_key);
    session.emplace(data ? std::move(*data) : Json::object());
  }
  return *session;
}

// Looks for the cookie name in the raw headers without verifying the value or loading the session.
// True therefore doesn't mean that session() will hold any data.
bool RequestContext::has_session_cookie() const {
  return find_cookie(request_.headers, snapshot_->session.cookie_name).has_value();
}

void RequestContext::flash(std::string message, std::string category) {
  session().flash(std::move(message), std::move(category));
}

// The messages are taken out of the session once and kept for the request, so a template that asks
// twice gets the same list both times.
const std::vector<std::pair<std::string, std::string>>& RequestContext::flashed_messages() {
  auto& flashes = extras().flashes;
  if (!flashes) flashes = session().take_flashes();
  return *flashes;
}

// Later values win on equal keys: context processors run in registration order, and the caller's
// vars go in last, overriding them all. A processor result or vars that is not a JSON object is
// ignored.
std::string RequestContext::render_text(const std::string& template_name, const Json& vars) {
  if (!snapshot_->templates) throw TemplateError("No template folder is set");
  Json all = Json::object();
  for (const auto& cp : snapshot_->context_processors) {
    Json extra = cp(*this);
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) all[it.key()] = it.value();
    }
  }
  if (vars.is_object()) {
    for (auto it = vars.begin(); it != vars.end(); ++it) all[it.key()] = it.value();
  }
  return snapshot_->templates->render(template_name, all);
}

Response RequestContext::render(const std::string& template_name, const Json& vars, int status) {
  return Response::html(render_text(template_name, vars), status);
}

// ---- AppSnapshot ----

const std::vector<const BlueprintScope*>& AppSnapshot::chain(const CompiledRoute* r) const {
  // Gives callers a reference to an empty chain when there is no route, so they can loop without a
  // null check.
  static const std::vector<const BlueprintScope*> none;
  if (!r || r->entry.id >= chains.size()) return none;
  return chains[r->entry.id];
}

// ---- App ----

App::App() : state_(std::make_unique<AppState>()) {
  // Until a key is set, each App signs with its own random one, so session cookies do not carry
  // over to another instance or a restarted process.
  state_->session.secret_key = RandomSource::secure()->hex(24);
}

App::~App() = default;

// Callers hold state_->mu, so the change and its version move together for a snapshot builder
// copying under that lock. The release store of dirty pairs with the acquire load in snapshot().
void App::changed() {
  state_->version.fetch_add(1, std::memory_order_acq_rel);
  state_->dirty.store(true, std::memory_order_release);
}

std::uint64_t App::version() const { return state_->version.load(std::memory_order_acquire); }

void App::route(std::string rule, std::vector<std::string> methods, Handler handler, std::string endpoint) {
  RouteSpec s;
  s.rule = std::move(rule);
  s.methods = std::move(methods);
  s.handler = std::move(handler);
  s.endpoint = std::move(endpoint);
  add_route(std::move(s));
}

namespace {
// The id must equal the index the route gets in state_->routes, because the snapshot's chains and
// hook lists are indexed by it. Callers therefore compute it and append under one lock. An
// endpoint without a dot gets the blueprint's name in front: "list" in "admin" becomes
// "admin.list", while "other.list" stays as given.
std::shared_ptr<CompiledRoute> compile(RouteSpec spec, std::string blueprint, std::size_t id) {
  auto r = std::make_shared<CompiledRoute>();
  if (spec.rule.empty()) spec.rule = "/";
  r->entry.segments = detail::parse_rule(spec.rule);
  r->entry.methods = normalise_methods(spec.methods);
  r->entry.id = id;
  // Stores the normalised list back, so routes() reports the methods that are really matched,
  // including an added HEAD.
  spec.methods = r->entry.methods;
  if (spec.endpoint.empty()) spec.endpoint = spec.rule;
  if (!blueprint.empty() && spec.endpoint.find('.') == std::string::npos) spec.endpoint = blueprint + "." + spec.endpoint;
  r->spec = std::move(spec);
  r->blueprint = std::move(blueprint);
  return r;
}
}  // namespace

void App::add_route(RouteSpec spec) {
  std::lock_guard lock(state_->mu);
  // A malformed rule makes compile throw before push_back runs, so the route list and the version
  // stay as they were.
  state_->routes.push_back(compile(std::move(spec), {}, state_->routes.size()));
  changed();
}

void App::register_blueprint(const Blueprint& bp, std::optional<std::string> url_prefix) {
  // Flatten the blueprint tree first, so that a failure leaves the application unchanged.
  struct Flat {
    // Each spec travels with the full dotted name of its blueprint, which later leads to its chain
    // of scopes.
    std::vector<std::pair<RouteSpec, std::string>> routes;
    std::vector<std::shared_ptr<const BlueprintScope>> scopes;
  } flat;
  // Walks depth first, adding to the name and prefix at each level: a child "users" with prefix
  // "/u" under "admin" at "/admin" becomes "admin.users" at "/admin/u". It is a std::function
  // because the lambda has to call itself by name.
  std::function<void(const Blueprint&, const std::string&, const std::string&)> walk =
      [&](const Blueprint& b, const std::string& full_name, const std::string& prefix) {
        auto scope = std::make_shared<BlueprintScope>();
        scope->name = full_name;
        scope->before = b.before_;
        scope->after = b.after_;
        scope->errors = b.errors_;
        flat.scopes.push_back(scope);
        for (const RouteSpec& r : b.routes_) {
          RouteSpec s = r;
          s.rule = join_prefix(prefix, r.rule);
          // The rule was checked alone when it was added; the joined one is parsed again because a
          // prefix can also be malformed.
          detail::parse_rule(s.rule);
          flat.routes.emplace_back(std::move(s), full_name);
        }
        for (const auto& [child, child_prefix] : b.children_) {
          std::string cp = child_prefix ? join_prefix(prefix, *child_prefix) : join_prefix(prefix, child.prefix_);
          if (cp == "/") cp.clear();
          walk(child, full_name + "." + child.name_, cp);
        }
      };
  // A given url_prefix replaces the blueprint's own prefix instead of being joined to it.
  std::string prefix = url_prefix ? *url_prefix : bp.prefix_;
  walk(bp, bp.name_, prefix);

  std::lock_guard lock(state_->mu);
  // Every name is checked against the registered scopes before the first one is stored; throwing
  // midway through storing would leave part of the tree registered.
  for (const auto& s : flat.scopes) {
    if (state_->scopes.count(s->name)) throw std::invalid_argument("Blueprint already registered: " + s->name);
  }
  for (auto& s : flat.scopes) state_->scopes[s->name] = s;
  for (auto& [spec, name] : flat.routes) {
    state_->routes.push_back(compile(std::move(spec), name, state_->routes.size()));
  }
  changed();
}

// Nested blueprints are found only by their full name, such as "admin.users", not by "users".
bool App::has_blueprint(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  return state_->scopes.count(std::string(name)) != 0;
}

void App::before_request(BeforeHook fn, HookMode mode) {
  std::lock_guard lock(state_->mu);
  state_->before.push_back({std::move(fn), mode});
  changed();
}

void App::after_request(AfterHook fn, HookMode mode, FieldUse fields) {
  std::lock_guard lock(state_->mu);
  state_->after.push_back({std::move(fn), mode, fields});
  changed();
}

void App::error_handler(int status, ErrorHandler fn) {
  std::lock_guard lock(state_->mu);
  state_->errors.by_status[status] = std::move(fn);
  changed();
}

void App::error_handler_any(ErrorHandler fn) {
  std::lock_guard lock(state_->mu);
  state_->errors.any = std::move(fn);
  changed();
}

// Does not call changed(), because the snapshot holds no before-serving hooks. Of the two members
// of an entry, this one fills the function and add_before_serving the task.
void App::before_serving(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->before_serving.push_back({std::move(fn), nullptr});
}

void App::add_before_serving(std::shared_ptr<const detail::AsyncTaskBox> task) {
  std::lock_guard lock(state_->mu);
  state_->before_serving.push_back({nullptr, std::move(task)});
}

void App::context_processor(std::function<Json(RequestContext&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->context_processors.push_back(std::move(fn));
  changed();
}

void App::enable_cors(CorsOptions options) {
  std::lock_guard lock(state_->mu);
  state_->cors = std::move(options);
  changed();
}

void App::set_session_settings(SessionSettings settings) {
  std::lock_guard lock(state_->mu);
  // An empty key keeps the current one, so changing only the cookie's name or attributes does not
  // invalidate the signatures of existing sessions.
  if (settings.secret_key.empty()) settings.secret_key = state_->session.secret_key;
  state_->session = std::move(settings);
  changed();
}

SessionSettings App::session_settings() const {
  std::lock_guard lock(state_->mu);
  return state_->session;
}

// Unlike set_session_settings, an empty key here makes a new random one. Once the next snapshot is
// in use, cookies signed with the old key no longer verify.
void App::set_secret_key(std::string key) {
  std::lock_guard lock(state_->mu);
  state_->session.secret_key = key.empty() ? RandomSource::secure()->hex(24) : std::move(key);
  changed();
}

void App::set_template_folder(std::filesystem::path dir) {
  std::lock_guard lock(state_->mu);
  // Copies dir first; the next line moves it into the engine. Requests on an older snapshot go on
  // using the engine that snapshot holds.
  state_->template_folder = dir;
  state_->templates = std::make_shared<TemplateEngine>(std::move(dir));
  changed();
}

std::filesystem::path App::template_folder() const {
  std::lock_guard lock(state_->mu);
  return state_->template_folder;
}

// Takes no lock itself, since add_route does. With "/static" the rule becomes
// "/static/<path:filename>", and HEAD is added to GET when the route is compiled.
void App::set_static_folder(std::filesystem::path dir, std::string url_path) {
  RouteSpec s;
  s.rule = join_prefix(url_path, "/<path:filename>");
  s.methods = {"GET"};
  s.endpoint = "static";
  s.handler = [dir = std::move(dir)](RequestContext& ctx) { return Response::from_directory(dir, ctx.param("filename")); };
  add_route(std::move(s));
}

std::vector<RouteInfo> App::routes() const {
  std::lock_guard lock(state_->mu);
  std::vector<RouteInfo> out;
  out.reserve(state_->routes.size());
  for (const auto& r : state_->routes) {
    out.push_back(RouteInfo{r->spec.rule, r->spec.methods, r->spec.endpoint, r->blueprint, r->spec.kind()});
  }
  return out;
}

// Attributes are not part of the snapshot, so a new value is visible to attribute() at once and
// needs no rebuild.
void App::set_attribute(std::string key, std::any value) {
  std::lock_guard lock(state_->mu);
  state_->attributes[std::move(key)] = std::move(value);
}

std::any App::attribute(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->attributes.find(key);
  return it == state_->attributes.end() ? std::any{} : it->second;
}

// Double-checked: a clear dirty flag leads straight to the published snapshot, without taking
// either mutex. Otherwise snap_mu lets one thread build at a time, and the second check spares
// those that waited a rebuild already done. The lock order is snap_mu, then mu; a registration
// that took them the other way round could deadlock.
std::shared_ptr<const AppSnapshot> App::snapshot() const {
  AppState& st = *state_;
  if (st.dirty.load(std::memory_order_acquire)) {
    std::lock_guard snap_lock(st.snap_mu);
    if (st.dirty.load(std::memory_order_acquire)) {
      auto s = std::make_shared<AppSnapshot>();
      // Marks the state the copies come from. If they are taken at version 7 and a route raises it
      // to 8 during the build, this caller still gets the version 7 snapshot, dirty stays set, and
      // the next call builds again.
      std::uint64_t built_from = 0;
      {
        std::lock_guard lock(st.mu);
        built_from = st.version.load(std::memory_order_acquire);
        s->app = const_cast<App*>(this);
        s->routes = st.routes;
        s->before = st.before;
        s->after = st.after;
        s->errors = st.errors;
        s->scopes = st.scopes;
        s->cors = st.cors;
        s->session = st.session;
        s->context_processors = st.context_processors;
        s->templates = st.templates;
      }
      // The router keeps pointers to the entries, which stay valid because the snapshot shares
      // ownership of its routes.
      for (const auto& r : s->routes) s->router.add(&r->entry);
      s->chains.resize(s->routes.size());
      for (const auto& r : s->routes) {
        auto& chain = s->chains[r->entry.id];
        std::string name = r->blueprint;
        // Builds the chain innermost first: "admin.users" gives the scope of "admin.users", then
        // that of "admin". An application route has an empty name and so an empty chain.
        while (!name.empty()) {
          auto it = s->scopes.find(name);
          if (it != s->scopes.end()) chain.push_back(it->second.get());
          std::size_t dot = name.rfind('.');
          name = dot == std::string::npos ? std::string{} : name.substr(0, dot);
        }
      }
      // Has to follow the loop above, as it reads the chains. The lists point into this snapshot's
      // own hook vectors, which must not change from here on.
      detail::fill_hook_lists(*s);
      if (s->cors) {
        // The header values are joined once per snapshot, so replies only copy finished strings.
        s->cors_methods = join(s->cors->methods, ",");
        s->cors_headers = join(s->cors->allow_headers, ",");
        s->cors_expose = join(s->cors->expose_headers, ", ");
        s->cors_max_age = std::to_string(s->cors->max_age);
      }
      {
        // Clear dirty only once the snapshot is published: a reader that sees it clear takes the
        // fast path and must find this snapshot, not the old one (or none at all). A change made
        // while building keeps it set.
        std::lock_guard lock(st.mu);
        st.snapshot.store(s);
        if (st.version.load(std::memory_order_acquire) == built_from) st.dirty.store(false, std::memory_order_release);
      }
      return s;
    }
  }
  return st.snapshot.load();
}

Response App::handle(Request request) {
  // The context holds a bare pointer to the snapshot, so snap must outlive ctx; being declared
  // first, it is destroyed after it.
  auto snap = snapshot();
  RequestRoom room;
  RequestContext ctx(request, snap, room);
  Response resp = detail::run_sync(ctx);
  // Cleared after the whole flow, so handlers and after hooks still see the full body of a HEAD
  // reply.
  if (request.method == "HEAD") resp.body.clear();
  return resp;
}

// ---- request flow ----

namespace detail {

// With CORS enabled, an OPTIONS request is answered whatever its path. A 404 found by routing is
// never thrown then, because run_sync skips the dispatch once it has an answer.
std::optional<Response> cors_preflight(const RequestContext& ctx) {
  const AppSnapshot& s = ctx.snapshot();
  if (!s.cors || std::string_view(ctx.request().method) != "OPTIONS") return std::nullopt;
  Response r(200);
  r.headers.add("Access-Control-Allow-Origin", s.cors->allow_origin);
  r.headers.add("Access-Control-Allow-Methods", s.cors_methods);
  r.headers.add("Access-Control-Allow-Headers", s.cors_headers);
  r.headers.add("Access-Control-Max-Age", s.cors_max_age);
  return r;
}

namespace {

Response default_error_page(const RequestContext& ctx, int status, const std::string& description) {
  std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
  Response r = Response::html("<!doctype html>\n<html lang=en>\n<title>" + title + "</title>\n<h1>" +
                                  std::string(reason_phrase(status)) + "</h1>\n<p>" + description + "</p>\n",
                              status);
  if (status == 405 && !ctx.allowed_methods.empty()) r.headers.set("Allow", join(ctx.allowed_methods, ", "));
  return r;
}

}  // namespace

// Records the outcome in the context and throws nothing for a 404 or 405. The before hooks thus
// run first and may answer themselves; dispatch_sync throws the stored error only if none did.
void route_request(RequestContext& ctx) {
  const AppSnapshot& s = ctx.snapshot();
  const Request& req = ctx.request();
  // Reused per thread (routing never nests): no vectors made and dropped per request.
  thread_local Router::Match m;
  // The values go straight into the room the server keeps for the connection.
  s.router.match(req.path, req.method, m, ctx.params_room());
  ctx.set_route(m.outcome == Router::Outcome::found ? s.routes[m.entry->id].get() : nullptr);
  switch (m.outcome) {
    case Router::Outcome::found: break;
    case Router::Outcome::method_not_allowed:
      ctx.allowed_methods = std::move(m.allowed);
      if (req.method == "OPTIONS") {
        // The path exists but has no OPTIONS route of its own, so dispatch_sync answers 200 with
        // an Allow header instead of 405.
        ctx.auto_options = true;
      } else {
        ctx.routing_error = HttpError(405);
      }
      break;
    case Router::Outcome::not_found: ctx.routing_error = HttpError(404); break;
  }
}

namespace {
// Index of a request's hook lists: its route's id, or the last for no route.
std::size_t hook_list_index(const RequestContext& ctx) {
  // With three routes the ids are 0 to 2, and index 3 holds the lists for requests without a
  // route, which contain the application's hooks only.
  const AppSnapshot& s = ctx.snapshot();
  const CompiledRoute* r = ctx.route();
  return r && r->entry.id < s.routes.size() ? r->entry.id : s.routes.size();
}
}  // namespace

// Flattens the hook order for each route, so a request walks one list. If the application, "admin"
// and "admin.users" register A1 and A2, B, and C as both kinds, the before list for a route in
// "admin.users" is A1, A2, B, C and the after list is C, B, A2, A1.
void fill_hook_lists(AppSnapshot& s) {
  static const std::vector<const BlueprintScope*> no_chain;
  s.before_lists.resize(s.routes.size() + 1);
  s.after_lists.resize(s.routes.size() + 1);
  s.after_inline.resize(s.routes.size() + 1);
  for (std::size_t i = 0; i <= s.routes.size(); ++i) {
    const auto& chain = i < s.routes.size() ? s.chains[i] : no_chain;
    auto& before = s.before_lists[i];
    for (const auto& h : s.before) before.push_back(&h);
    // Chains are stored innermost first, so they are read backwards to run the outer blueprint's
    // hooks before the inner ones.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      for (const auto& h : (*it)->before) before.push_back(&h);
    auto& after = s.after_lists[i];
    for (const BlueprintScope* scope : chain)
      for (auto it = scope->after.rbegin(); it != scope->after.rend(); ++it) after.push_back(&*it);
    for (auto it = s.after.rbegin(); it != s.after.rend(); ++it) after.push_back(&*it);
    // A single blocking hook, at any level, makes the whole list unfit to run inline.
    s.after_inline[i] =
        std::none_of(after.begin(), after.end(), [](const AfterHookEntry* h) { return h->mode == HookMode::blocking; });
  }
}

const std::vector<const BeforeHookEntry*>& before_hooks(const RequestContext& ctx) {
  return ctx.snapshot().before_lists[hook_list_index(ctx)];
}

const std::vector<const AfterHookEntry*>& after_hooks(const RequestContext& ctx) {
  return ctx.snapshot().after_lists[hook_list_index(ctx)];
}

const std::vector<const AfterHookEntry*>* inline_after_hooks(const RequestContext& ctx) {
  const AppSnapshot& s = ctx.snapshot();
  const std::size_t i = hook_list_index(ctx);
  return s.after_inline[i] ? &s.after_lists[i] : nullptr;
}

Response dispatch_sync(RequestContext& ctx) {
  if (ctx.auto_options) {
    Response r(200);
    // Works on a copy, so ctx.allowed_methods keeps the router's list for the after hooks.
    std::vector<std::string> allowed = ctx.allowed_methods;
    allowed.push_back("OPTIONS");
    r.headers.add("Allow", join(allowed, ", "));
    return r;
  }
  if (ctx.routing_error) throw *ctx.routing_error;
  const CompiledRoute* r = ctx.route();
  // The route is set here: route_request leaves it null only together with auto_options or
  // routing_error, and both were handled above.
  switch (r->spec.kind()) {
    case RouteKind::sync: return r->spec.handler(ctx);
    case RouteKind::async: throw HttpError(500, "This route is served only by a server.");
    case RouteKind::websocket: throw HttpError(400, "WebSocket upgrade expected.");
  }
  throw HttpError(500);
}

// Picks the handler in two passes: by status from the innermost blueprint out to the application,
// then the catch-all handlers in the same order. An application handler for 404 therefore wins
// over a blueprint's catch-all.
Response handle_exception(RequestContext& ctx, std::exception_ptr error) {
  RequestError err;
  err.exception = error;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    err.status = e.status();
    err.message = e.what();
    err.is_http = true;
  } catch (const std::exception& e) {
    err.message = e.what();
  } catch (...) {
    err.message = "unknown error";
  }
  const AppSnapshot& s = ctx.snapshot();
  const auto& chain = s.chain(ctx.route());
  const ErrorHandler* handler = nullptr;
  for (const BlueprintScope* scope : chain) {
    auto it = scope->errors.by_status.find(err.status);
    if (it != scope->errors.by_status.end()) {
      handler = &it->second;
      break;
    }
  }
  if (!handler) {
    auto it = s.errors.by_status.find(err.status);
    if (it != s.errors.by_status.end()) handler = &it->second;
  }
  if (!handler) {
    for (const BlueprintScope* scope : chain) {
      if (scope->errors.any) {
        handler = &scope->errors.any;
        break;
      }
    }
  }
  if (!handler && s.errors.any) handler = &s.errors.any;
  // Logs only errors that nobody handles. Once a handler is found, a plain exception leaves no log
  // entry here, so the handler has to record it if it matters.
  if (!err.is_http && !handler) {
    app_log().error("Exception on %s [%s]: %s", ctx.request().path, ctx.request().method, err.message);
  }
  if (handler) {
    try {
      // A handler that throws is not sent through the lookup again, which could loop; the reply
      // falls back to the plain 500 page.
      return (*handler)(ctx, err);
    } catch (const std::exception& e) {
      app_log().error("Error handler failed on %s [%s]: %s", ctx.request().path, ctx.request().method, e.what());
      return default_error_page(ctx, 500, HttpError(500).description());
    } catch (...) {
      app_log().error("Error handler failed on %s [%s]", ctx.request().path, ctx.request().method);
      return default_error_page(ctx, 500, HttpError(500).description());
    }
  }
  if (err.is_http) {
    try {
      // Thrown a second time to reach description(), which err does not carry.
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      return default_error_page(ctx, e.status(), e.description());
    } catch (...) {
    }
  }
  return default_error_page(ctx, 500, HttpError(500).description());
}

void finish_reply(RequestContext& ctx, Response& resp) {
  const AppSnapshot& s = ctx.snapshot();
  // Keeps an origin set by the handler, and avoids a second header on preflight replies, which
  // already have one.
  if (s.cors && !resp.has_field("Access-Control-Allow-Origin")) {
    resp.headers.add("Access-Control-Allow-Origin", s.cors->allow_origin);
    if (std::string_view(ctx.request().method) != "OPTIONS" && !s.cors_expose.empty()) {
      resp.headers.add("Access-Control-Expose-Headers", s.cors_expose);
    }
  }
  if (ctx.session_loaded()) {
    resp.settle_ready_fields();  // the cookie and Vary go behind them, as items
    // A reply that depends on the session differs per cookie, so caches must take the Cookie
    // header into account.
    if (!resp.headers.contains("Vary")) resp.headers.add(known_name("Vary"), known_value("Cookie"));
    Session& session = ctx.session();
    // A session that was only read sends no Set-Cookie.
    if (session.modified()) {
      const SessionSettings& st = s.session;
      // The clearing cookie carries the session cookie's own attributes.
      CookieOptions o;
      o.path = st.path;
      o.http_only = st.http_only;
      o.same_site = st.same_site;
      o.secure = ctx.request().is_tls;
      // An emptied session is cleared by an expired cookie, and only if the client sent one;
      // otherwise there is nothing to remove.
      if (session.empty()) {
        if (ctx.request().cookies().contains(st.cookie_name)) {
          o.max_age = 0;
          o.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
          resp.set_cookie(st.cookie_name, "", o);
        }
      } else {
        resp.set_cookie(st.cookie_name, sign_session(session.data(), st.secret_key), o);
      }
    }
  }
}

std::size_t run_after_hooks(RequestContext& ctx, Response& resp, const std::vector<const AfterHookEntry*>& hooks,
                            std::size_t from, bool keep_ready) {
  // Declared outside the try so that the catch can report where to resume. If hook 2 of 4 asks for
  // a worker thread, the result is 2, and a later call with from = 2 runs that hook again from its
  // start. A result of hooks.size() means nothing is left to run.
  std::size_t i = from;
  try {
    for (; i < hooks.size(); ++i) {
      const AfterHookEntry& h = *hooks[i];
      if (h.fields == FieldUse::items) resp.settle_ready_fields();
      h.fn(ctx, resp);
    }
  } catch (const NeedsWorkerThread&) {
    resp.settle_ready_fields();  // the rest runs on another thread
    return i;
  } catch (...) {
    // The error reply replaces the whole response, and the remaining after hooks are skipped.
    resp = handle_exception(ctx, std::current_exception());
  }
  if (!keep_ready) resp.settle_ready_fields();
  return hooks.size();
}

void finalize(RequestContext& ctx, Response& resp, bool run_hooks) {
  if (run_hooks) run_after_hooks(ctx, resp, after_hooks(ctx));
  finish_reply(ctx, resp);
}

Response run_sync(RequestContext& ctx) {
  // A context that was already routed is left as it is.
  if (!ctx.route() && !ctx.routing_error && !ctx.auto_options) route_request(ctx);
  Response resp;
  try {
    std::optional<Response> answer = cors_preflight(ctx);
    // The first answer, whether from the preflight or from a hook, stops the later before hooks
    // and the handler. The after hooks still run on it in finalize, as they do on error replies.
    for (const BeforeHookEntry* h : before_hooks(ctx)) {
      if (answer) break;
      answer = h->fn(ctx);
    }
    resp = answer ? std::move(*answer) : dispatch_sync(ctx);
  } catch (...) {
    resp = handle_exception(ctx, std::current_exception());
  }
  finalize(ctx, resp);
  return resp;
}

}  // namespace detail
}  // namespace qv::http
