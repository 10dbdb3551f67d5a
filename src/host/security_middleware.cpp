#include "host/security_middleware.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/py_json.hpp"

namespace qv::host {

namespace {

bool exempt(std::string_view path) {
  for (std::string_view p : {"/api/v1/admin/", "/api/admin/", "/static/", "/favicon.ico", "/admin/"}) {
    if (path.substr(0, p.size()) == p) return true;
  }
  return false;
}

http::Response forbidden(const char* error, const char* message) {
  return http::Response::json(Json{{"error", error}, {"message", message}}, 403);
}

// A JSON string with ASCII escapes; each byte from 0x80 up stands for one character (header
// bytes are read as Latin-1), written \u00XX.
// The characters of a JSON string, without its quotes.
void append_json_chars(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

void append_json_text(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_chars(out, s);
  out.push_back('"');
}

// The request headers as one JSON object text, in the order received: a name given more than once
// holds all its values joined by ", ", as one field would (a rule must not miss what a second
// field of a name carries: the upstream gets both). Written into the caller's buffer, so a
// thread that reuses it allocates nothing.
class RequestHeaders : public security::HeaderSource {
 public:
  explicit RequestHeaders(const http::Headers& h) : h_(h) {}
  void write_json(std::string& out) const override {
    link_repeats();
    const auto& repeat = repeated();
    const auto& next = next_same();
    const http::Headers::Item* const items = h_.begin();
    out.push_back('{');
    bool first = true;
    for (std::uint32_t i = 0; i < h_.size(); ++i) {
      if (repeat[i]) continue;
      if (!first) out.append(", ");
      first = false;
      append_json_text(out, items[i].first);
      out.append(": \"");
      append_json_chars(out, items[i].second);
      for (std::uint32_t j = next[i]; j != kNone; j = next[j]) {
        out.append(", ");
        append_json_chars(out, items[j].second);
      }
      out.push_back('"');
    }
    out.push_back('}');
  }

 private:
  // Up to this many fields, each name is looked for among those before it. Past it the names are
  // sorted once, so a head of thousands of fields costs n log n, not n².
  static constexpr std::size_t kScanned = 16;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The thread's scratch, reused: nothing allocated once it has grown.
  static std::vector<std::pair<std::string_view, std::uint32_t>>& order() {
    thread_local std::vector<std::pair<std::string_view, std::uint32_t>> v;
    return v;
  }
  static std::vector<char>& repeated() {
    thread_local std::vector<char> v;
    return v;
  }
  static std::vector<std::uint32_t>& next_same() {
    thread_local std::vector<std::uint32_t> v;
    return v;
  }
  // repeated()[i]: whether field i's name came before it; next_same()[i]: the next field of the
  // same name, or kNone.
  void link_repeats() const {
    const std::uint32_t n = static_cast<std::uint32_t>(h_.size());
    const http::Headers::Item* const items = h_.begin();
    auto& marks = repeated();
    marks.assign(n, 0);
    auto& next = next_same();
    next.assign(n, kNone);
    if (n <= kScanned) {
      for (std::uint32_t i = 1; i < n; ++i)
        for (std::uint32_t p = i; p-- > 0;)
          if (items[p].first == items[i].first) {
            marks[i] = 1;
            next[p] = i;
            break;
          }
      return;
    }
    auto& names = order();
    names.clear();
    for (std::uint32_t i = 0; i < n; ++i) names.emplace_back(items[i].first, i);
    std::sort(names.begin(), names.end());
    for (std::size_t k = 1; k < n; ++k)
      if (names[k].first == names[k - 1].first) {
        marks[names[k].second] = 1;
        next[names[k - 1].second] = names[k].second;
      }
  }

  const http::Headers& h_;
};

class ManagerChecks : public SecurityChecks {
 public:
  explicit ManagerChecks(std::shared_ptr<security::SecurityManager> m) : m_(std::move(m)) {}
  void initialize() override { m_->initialize(); }
  bool anything_in_force() override { return m_->anything_in_force(); }
  bool is_ip_blocked(std::string_view a) override { return m_->is_ip_blocked(a); }
  security::AccessVerdict check_ip_access(std::string_view a) override { return m_->check_ip_access(a); }
  std::optional<security::WafMatch> check_waf_rules(std::string_view path, const security::HeaderSource& headers,
                                                    std::optional<std::string_view> body) override {
    return m_->check_waf_rules(path, headers, body);
  }
  void report_event(security::SecurityEventInput e) override { m_->report_event(std::move(e)); }

 private:
  std::shared_ptr<security::SecurityManager> m_;
};

security::SecurityEventInput event_of(const http::Request& req, std::string_view address, const char* type,
                                      std::string severity, std::string description, Json metadata) {
  security::SecurityEventInput e;
  e.event_type = type;
  e.ip_address = std::string(address);
  e.severity = std::move(severity);
  e.description = std::move(description);
  e.user_agent = req.header("User-Agent");
  e.request_path = req.path;
  e.request_method = req.method;
  e.metadata = std::move(metadata);
  return e;
}

}  // namespace

std::shared_ptr<SecurityChecks> security_checks_of(std::shared_ptr<security::SecurityManager> manager) {
  return std::make_shared<ManagerChecks>(std::move(manager));
}

std::optional<http::Response> SecurityMiddleware::check(http::RequestContext& ctx) const {
  // Nothing configured, the common case: one load, before even the path is looked at.
  if (!security_->anything_in_force()) return std::nullopt;
  const auto& req = ctx.request();
  if (exempt(req.path)) return std::nullopt;
  const std::string_view address = req.remote_addr.empty() ? std::string_view("unknown") : req.remote_addr;

  if (security_->is_ip_blocked(address)) return forbidden("IP Blocked", "IP address is temporarily blocked");

  const security::AccessVerdict access = security_->check_ip_access(address);
  if (access != security::AccessVerdict::allowed) {
    const std::string reason = security::to_text(access);
    security_->report_event(event_of(req, address, "ip_access_denied", "medium", "Access denied: " + reason,
                                     Json::object()));
    if (access == security::AccessVerdict::blacklisted) return forbidden("Forbidden", "IP address is blacklisted");
    return forbidden("Forbidden", "IP address is not whitelisted");
  }

  std::optional<std::string_view> body;
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") body = req.body;
  const RequestHeaders headers(req.headers);
  const std::optional<security::WafMatch> rule = security_->check_waf_rules(req.path, headers, body);
  if (rule) {
    const bool block = rule->action == "block";
    security_->report_event(event_of(req, address, "waf_rule_triggered",
                                     rule->severity.empty() ? "medium" : std::string(rule->severity),
                                     "WAF rule triggered: " + std::string(rule->name),
                                     Json{{"rule_id", rule->id}, {"rule_type", std::string(rule->rule_type)}}));
    if (block) return forbidden("Request Blocked", "Request blocked by WAF rule");
  }
  return std::nullopt;
}

void register_security_middleware(http::App& app, std::shared_ptr<SecurityChecks> security) {
  auto mw = std::make_shared<SecurityMiddleware>(std::move(security));
  app.before_request([mw](http::RequestContext& ctx) { return mw->check(ctx); }, http::HookMode::nonblocking);
}

}  // namespace qv::host
