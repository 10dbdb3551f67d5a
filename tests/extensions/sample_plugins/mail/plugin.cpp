// A mail provider: each accepted letter becomes one JSON line of outbox.jsonl in the plugin's
// directory. A repeated idempotency key gets the first letter's job id and nothing is written.
// control.json beside it, reread at every call, steers the provider:
//   {"health": "ok", "available": true, "send_failure": "<code>", "enqueue_throws": true}
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "quillvane/plugin.hpp"

namespace {

using namespace qv::sdk;
using qv::Json;

// Keeps the provider's whole state in two files: settings come in through read_json() and
// member(), which turn missing or unreadable input into defaults, and letters go out through
// accept(). send() and enqueue() differ in how they fail and in the sync flag they store, which
// get_job_status() later turns into a status. One mutex covers the reading and appending of the
// outbox, so a status query in this object never meets a half-written line.
qv::Json read_json(const std::string& path, Json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  Json value = Json::parse(text.str(), nullptr, false);
  return value.is_discarded() ? fallback : value;
}

// A value of the wrong type counts as missing, just like null: {"available": "yes"} asked for as
// bool gives the fallback. find() on JSON that is no object gives end(), so a control file holding
// a list means defaults throughout.
template <class T>
T member(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

class OutboxMail : public MailPort {
 public:
  explicit OutboxMail(std::string dir) : outbox_(dir + "/outbox.jsonl"), control_(dir + "/control.json") {}

  MailSendResult send(const MailMessage& message) override {
    const Json c = control();
    // The refusal comes before accept(), so a refused letter leaves no line in the outbox. An
    // empty code means no refusal.
    if (auto code = member<std::string>(c, "send_failure", ""); !code.empty())
      return MailSendResult{.success = false, .code = code, .message = "refused by the outbox provider"};
    return MailSendResult{.success = true, .job_id = accept(message, true)};
  }

  std::string enqueue(const MailMessage& message) override {
    // Only enqueue() looks at this switch, and send_failure has no effect here: this method
    // reports failure by exception, having no result to put a code in.
    if (member<bool>(control(), "enqueue_throws", false)) throw std::runtime_error("outbox is not writable");
    return accept(message, false);
  }

  MailJobStatus get_job_status(const std::string& job_id) override {
    std::lock_guard lock(mu_);
    // The status rests on the stored sync flag alone: a letter from send() is "sent", one from
    // enqueue() stays "queued" however often it is asked for.
    for (const Json& letter : letters())
      if (letter.value("job_id", "") == job_id)
        return MailJobStatus{.job_id = job_id, .status = letter.value("sync", false) ? "sent" : "queued"};
    return MailJobStatus{.job_id = job_id, .status = "unknown"};
  }

  bool is_available() override { return member<bool>(control(), "available", true); }

  Json get_health() override {
    return Json{{"status", member<std::string>(control(), "health", "ok")}, {"detail", "outbox " + outbox_}};
  }

 private:
  Json control() const { return read_json(control_, Json::object()); }

  // Takes no lock itself: both callers already hold mu_, and locking a std::mutex twice in one
  // thread is undefined. A missing file gives an empty list, and a line that is not a JSON object
  // is passed over.
  std::vector<Json> letters() const {
    std::vector<Json> out;
    std::ifstream in(outbox_);
    for (std::string line; std::getline(in, line);) {
      Json letter = Json::parse(line, nullptr, false);
      if (letter.is_object()) out.push_back(std::move(letter));
    }
    return out;
  }

  // Draws 16 hex digits after "job-". The generator is not thread-safe, so this must be called
  // with mu_ held, as accept() does.
  std::string new_job_id() {
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = "job-";
    for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(random_)];
    return id;
  }

  // The job id of the letter: the earlier one for a repeated idempotency key, else a new line.
  std::string accept(const MailMessage& m, bool sync) {
    // The search and the append share one lock. Otherwise two calls with the same key could both
    // find nothing and write two lines.
    std::lock_guard lock(mu_);
    // Only the key is compared: a second letter with key "k1" gets the first one's job id even if
    // its text differs. A letter without a key is written every time, and its stored null matches
    // no key.
    if (m.idempotency_key)
      for (const Json& letter : letters())
        if (letter.value("idempotency_key", Json()) == *m.idempotency_key) return letter.value("job_id", "");
    Json letter{{"job_id", new_job_id()},
                {"sync", sync},
                {"to", m.to},
                {"cc", m.cc},
                {"bcc", m.bcc},
                {"subject", m.subject},
                {"text", m.text ? Json(*m.text) : Json()},
                {"html", m.html ? Json(*m.html) : Json()},
                {"template", m.template_name ? Json(*m.template_name) : Json()},
                {"variables", m.variables},
                {"idempotency_key", m.idempotency_key ? Json(*m.idempotency_key) : Json()}};
    std::ofstream out(outbox_, std::ios::app);
    // dump() escapes line breaks inside the strings, so a letter with a text of several lines
    // still takes one line.
    out << letter.dump() << '\n';
    // Flushing here brings a write error out before the job id is handed to the caller.
    if (!out.flush()) throw std::runtime_error("outbox write failed");
    return letter["job_id"].get<std::string>();
  }

  std::string outbox_, control_;
  std::mutex mu_;
  std::mt19937_64 random_{std::random_device{}()};
};

class OutboxMailPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  PluginMetadata get_metadata() const override { return exported_metadata(); }

  void start() override {
    if (skip_if_disabled()) return;
    // Without a plugin path the files are looked for in the working directory.
    context().register_capability("mail", std::make_shared<OutboxMail>(context().plugin_path().value_or(".")));
  }
};

}  // namespace

QV_PLUGIN(OutboxMailPlugin, R"({"name": "outbox_mail", "version": "1.0.0", "description": "Mail into an outbox file",
                               "author": "Quillvane Tests", "permissions": ["register_capability"]})")
