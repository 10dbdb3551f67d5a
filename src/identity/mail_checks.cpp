/*
 * Checks outgoing mail data, from single values up to a whole send request.
 * parse_mail_send_request works in two stages: a FieldReader collects every type and limit error,
 * and only a body without any goes on to the validate functions, which throw at their first
 * failure. That order matters, since the second stage relies on fields being present and of the
 * right type. Both stages end in MailRequestInvalid with the same list shape, so a caller handles
 * one kind of error.
 */
#include "identity/mail_checks.hpp"

#include <set>

#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

// Returns a view into the caller's text, valid only as long as that text. For " ab " the first
// kept index is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
std::string_view strip_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

namespace {

// Plain ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 characters fail them.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether s has min..max characters, each a Latin letter, a digit or one of `extra`.
bool token_of(std::string_view s, std::size_t min, std::size_t max, std::string_view extra) {
  // Sizes are bytes, which equal characters here because accepted characters take one byte each.
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

Json field_error(const std::optional<std::string>& field, const std::string& message) {
  return Json{{"field", field ? Json(*field) : Json()}, {"message", message}};
}

// Step one of a send request: one field by its type and limits.
class FieldReader {
 public:
  // Keeps a reference to the body, which must outlive the reader.
  explicit FieldReader(const Json& body) : body_(body) {}

  // Null means the key is absent; a JSON null comes back as a pointer to a null value, and each
  // caller decides what that means.
  const Json* get(const char* name) const {
    auto it = body_.find(name);
    return it == body_.end() ? nullptr : &*it;
  }
  void fail(const char* field, const std::string& message) { errors_.push_back(field_error(field, message)); }
  const Json& errors() const { return errors_; }

  // A list of texts of min..max entries; nothing when it failed.
  std::optional<std::vector<std::string>> addresses(const char* name, bool required, std::size_t min) {
    const Json* v = get(name);
    // Only an absent optional list becomes an empty one. An explicit null goes on to the array
    // test and fails there.
    if (!v) {
      if (required) fail(name, std::string("Поле ") + name + " обязательно");
      return required ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{});
    }
    if (!v->is_array()) return fail(name, std::string(name) + " должен быть списком адресов"), std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : *v) {
      if (!a.is_string()) return fail(name, std::string(name) + ": каждый адрес должен быть строкой"), std::nullopt;
      out.push_back(a.get<std::string>());
    }
    if (out.size() < min) return fail(name, std::string("Список ") + name + " не может быть пустым"), std::nullopt;
    // The limit holds for each list alone and counts repeats. 30 addresses in to and 30 others in
    // cc pass here; validate_recipient_lists then refuses the 60 together.
    if (out.size() > MAIL_MAX_RECIPIENTS)
      return fail(name, std::string("Слишком много адресов в ") + name + " (максимум " +
                            std::to_string(MAIL_MAX_RECIPIENTS) + ")"),
             std::nullopt;
    return out;
  }

  // An optional text (null counts as absent) of at most max characters.
  std::optional<std::string> text(const char* name, std::size_t max, bool& ok) {
    // An empty result means either absent or failed, so ok carries the difference. It is only ever
    // lowered here, never raised.
    const Json* v = get(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return ok = false, fail(name, std::string(name) + " должен быть строкой"), std::nullopt;
    std::string s = v->get<std::string>();
    // Limits count characters, not bytes, so Cyrillic text gets the same allowance as Latin.
    if (utf8_length(s) > max)
      return ok = false, fail(name, std::string(name) + ": не более " + std::to_string(max) + " символов"),
             std::nullopt;
    return s;
  }

 private:
  const Json& body_;
  Json errors_ = Json::array();
};

}  // namespace

std::string sanitize_header_value(std::optional<std::string_view> value) {
  if (!value) return {};
  std::string out;
  out.reserve(value->size());
  // Line breaks are dropped, not replaced by a space: "a\r\nb" becomes "ab". Without this a value
  // could begin a new header line.
  for (char c : *value)
    if (c != '\r' && c != '\n') out += c;
  return std::string(strip_blanks(out));
}

bool validate_email_address(std::string_view address) {
  const std::string_view a = strip_blanks(address);
  // Splits at the first "@"; a second one lands in the domain and fails the character check there.
  const auto at = a.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : a.substr(0, at))
    if (!is_ascii_alnum(c) && std::string_view("._%+-").find(c) == std::string_view::npos) return false;
  const std::string_view domain = a.substr(at + 1);
  for (char c : domain)
    if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
  // Some dot must have a non-empty part before it and two or more letters after it; only the
  // last dot can have nothing but letters after it.
  const auto dot = domain.rfind('.');
  // The npos test must come first, as the subtraction relies on a real index. For "b.co" it gives
  // 4 - 1 - 1 = 2 letters and passes; "b.c" gives 1 and is refused.
  if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) return false;
  for (char c : domain.substr(dot + 1))
    if (!is_ascii_alpha(c)) return false;
  return true;
}

void validate_recipient_lists(const Json& to, const Json& cc, std::size_t max_total) {
  std::set<std::string> distinct;
  for (const auto& [name, list] : {std::pair<std::string, const Json*>{"to", &to}, {"cc", &cc}}) {
    if (list->is_null()) continue;
    if (!list->is_array()) throw MailValidationError(name + " должен быть списком адресов", name);
    for (const auto& a : *list) {
      if (!a.is_string() || !validate_email_address(a.get<std::string>()))
        throw MailValidationError("Некорректный email в " + name + ": " + (a.is_string() ? a.get<std::string>() : a.dump()),
                                  name);
      distinct.insert(ascii_lower(strip_blanks(a.get<std::string>())));
    }
  }
  // Stands after the loop, so a bad address in cc is reported before an empty to. A null to is
  // skipped by the loop and refused here.
  if (!to.is_array() || to.empty()) throw MailValidationError("Список to не может быть пустым", "to");
  if (distinct.size() > max_total)
    throw MailValidationError("Слишком много получателей (максимум " + std::to_string(max_total) + ")");
}

void validate_template_name(std::string_view template_name) {
  const std::string_view t = strip_blanks(template_name);
  constexpr std::string_view prefix = "system.";
  // The size must exceed the prefix, so a bare "system." fails. When the prefix is missing the
  // loop scans the whole text, but it can only clear ok, never set it.
  bool ok = t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix;
  for (char c : t.substr(ok ? prefix.size() : 0))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) ok = false;
  if (!ok)
    throw MailValidationError("template должен соответствовать шаблону system.<name> (латиница, цифры, _, -)",
                              "template");
}

Json validate_template_variables(const Json& variables) {
  if (!variables.is_object()) throw MailValidationError("variables должен быть объектом", "variables");
  if (variables.size() > MAIL_MAX_VARIABLES)
    throw MailValidationError("Слишком много переменных (максимум " + std::to_string(MAIL_MAX_VARIABLES) + ")",
                              "variables");
  Json out = Json::object();
  for (const auto& [key, value] : variables.items()) {
    if (key.empty() || utf8_length(key) > MAIL_MAX_VARIABLE_KEY)
      throw MailValidationError("Недопустимый ключ в variables", "variables");
    // The length was already checked above, so the key's own size serves as the upper bound and
    // only the characters are tested.
    if (!token_of(key, 1, key.size(), "_-")) throw MailValidationError("Недопустимый ключ variables: " + key, "variables");
    if (value.is_string()) {
      if (utf8_length(value.get_ref<const std::string&>()) > MAIL_MAX_VARIABLE_TEXT)
        throw MailValidationError("Слишком длинное значение variables." + key, "variables");
    } else if (!value.is_null() && !value.is_boolean() && !value.is_number()) {
      throw MailValidationError("Недопустимый тип variables." + key, "variables");
    }
    out[key] = value;
  }
  return out;
}

void validate_job_id(std::string_view job_id) {
  if (!token_of(job_id, 8, 128, "-_")) throw MailValidationError("Некорректный job_id", "job_id");
}

void validate_idempotency_key(const std::optional<std::string>& key) {
  if (key && !token_of(*key, 1, MAIL_MAX_IDEMPOTENCY_KEY, "._-:"))
    throw MailValidationError("Некорректный idempotency_key", "idempotency_key");
}

// what() gives one general text; the details for each field are in fields().
MailRequestInvalid::MailRequestInvalid(Json fields)
    : std::invalid_argument("Ошибка валидации запроса"), fields_(std::move(fields)) {}

MailSendRequest parse_mail_send_request(const Json& body) {
  if (!body.is_object()) throw MailRequestInvalid(Json::array({field_error(std::nullopt, "Ожидается JSON-объект")}));
  FieldReader r(body);
  MailSendRequest req;
  bool ok = true;

  auto to = r.addresses("to", true, 1);
  auto cc = r.addresses("cc", false, 0);
  // Assigns rather than combines, which works because nothing before it lowers ok. A check added
  // above this line would have its result overwritten.
  ok = to && cc;
  if (to) req.to = std::move(*to);
  if (cc) req.cc = std::move(*cc);

  if (const Json* s = r.get("subject"); !s) {
    r.fail("subject", "Поле subject обязательно");
    ok = false;
  } else if (!s->is_string()) {
    r.fail("subject", "subject должен быть строкой");
    ok = false;
  } else if (const auto n = utf8_length(s->get_ref<const std::string&>()); n < 1 || n > MAIL_MAX_SUBJECT) {
    r.fail("subject", "subject: от 1 до " + std::to_string(MAIL_MAX_SUBJECT) + " символов");
    ok = false;
  } else {
    req.subject = sanitize_header_value(s->get_ref<const std::string&>());
    // The length test saw the raw text: a subject of just "\r\n" has two characters, passes it,
    // and is empty only after cleaning.
    if (req.subject.empty()) {
      r.fail("subject", "subject не может быть пустым");
      ok = false;
    }
  }

  req.text = r.text("text", MAIL_MAX_TEXT, ok);
  req.html = r.text("html", MAIL_MAX_HTML, ok);
  req.template_name = r.text("template", MAIL_MAX_TEMPLATE, ok);
  req.idempotency_key = r.text("idempotency_key", MAIL_MAX_IDEMPOTENCY_KEY, ok);

  // An explicit null is refused as not an object; an absent key leaves the default empty object.
  if (const Json* v = r.get("variables"); v && !v->is_object()) {
    r.fail("variables", "variables должен быть объектом");
    ok = false;
  } else if (v) {
    req.variables = *v;
  }
  if (const Json* v = r.get("sync"); v && !v->is_boolean()) {
    r.fail("sync", "sync должен быть true или false");
    ok = false;
  } else if (v) {
    req.sync = v->get<bool>();
  }
  if (!ok) throw MailRequestInvalid(r.errors());

  try {
    // Indexing a const object needs an existing key. The first stage guarantees that for to, while
    // cc may be absent and is tested.
    validate_recipient_lists(body["to"], body.contains("cc") ? body["cc"] : Json());
    validate_idempotency_key(req.idempotency_key);
    // An empty template counts as none, so text or html must then have content. A template of
    // blanks is not empty and fails the name check.
    if (req.template_name && !req.template_name->empty()) {
      validate_template_name(*req.template_name);
    } else if (req.text.value_or("").empty() && req.html.value_or("").empty()) {
      throw MailValidationError("Укажите text и/или html, либо template");
    }
    req.variables = validate_template_variables(req.variables);
  } catch (const MailValidationError& e) {
    // The single failure is wrapped in a one-entry list; its field is null when the error concerns
    // the whole request, as with too many recipients.
    throw MailRequestInvalid(Json::array({field_error(e.field(), e.what())}));
  }
  return req;
}

}  // namespace qv::identity
