/* Settings and integrations: the notification channels (webhook, e-mail, Slack, Telegram)
   with a form to add one, and the notification rules that send to them. */
QV.page(function () {
  var root = document.getElementById("settings-integrations");
  function field(label, input, type) {
    return QV.el("label", { class: type ? "channel-config" : null, dataset: type ? { for: type } : null }, label, input);
  }
  var types = ["webhook", "email", "slack", "telegram"];
  var channels = QV.el("div", { id: "channels" });
  var rules = QV.el("div", { id: "notification-rules" });
  var form = QV.el("form", { class: "qv-form", id: "channel-form" },
    field("Имя", QV.el("input", { name: "name", required: true })),
    field("Тип", QV.el("select", { name: "channel_type", id: "channel-type" },
      types.map(function (t) { return QV.el("option", { value: t }, t); }))),
    field("URL", QV.el("input", { name: "url", type: "url" }), "webhook"),
    field("Таймаут, с", QV.el("input", { name: "timeout", type: "number", min: "1", value: "10" }), "webhook"),
    field("Получатели (через запятую)", QV.el("input", { name: "to" }), "email"),
    field("Incoming webhook URL", QV.el("input", { name: "webhook_url", type: "url" }), "slack"),
    field("Bot token", QV.el("input", { name: "bot_token", type: "password", autocomplete: "off" }), "telegram"),
    field("Chat ID", QV.el("input", { name: "chat_id" }), "telegram"),
    field("Описание", QV.el("input", { name: "description" })),
    QV.el("button", { type: "submit", id: "channel-add" }, "Добавить канал"));
  QV.fill(root, [QV.el("h2", null, "Каналы уведомлений"), channels, QV.el("h2", null, "Новый канал"), form,
    QV.el("h2", null, "Правила уведомлений"), rules]);

  function showTypeFields() {
    var t = QV.$("#channel-type").value;
    // The form's labels are flex boxes, which would show through the hidden attribute.
    QV.$$(".channel-config", form).forEach(function (l) { l.style.display = l.dataset.for === t ? "" : "none"; });
  }

  function config(v) {
    if (v.channel_type === "webhook") return { url: v.url, timeout: Number(v.timeout) || 10 };
    if (v.channel_type === "email")
      return { to: v.to.split(",").map(function (s) { return s.trim(); }).filter(Boolean) };
    if (v.channel_type === "slack") return { webhook_url: v.webhook_url };
    return { bot_token: v.bot_token, chat_id: v.chat_id };
  }

  function target(c) {
    var cfg = c.config || {};
    if (c.channel_type === "webhook") return cfg.url;
    if (c.channel_type === "email") return (cfg.to || []).join(", ");
    if (c.channel_type === "slack") return cfg.webhook_url;
    if (c.channel_type === "telegram") return cfg.chat_id;
    return null;
  }

  function load() {
    return Promise.all([
      QV.api("GET", "/api/v1/admin/notification-channels"),
      QV.api("GET", "/api/v1/admin/notification-rules")
    ]).then(function (r) {
      QV.fill(channels, QV.table([
        { label: "Имя", key: "name" }, { label: "Тип", key: "channel_type" },
        { label: "Адрес", value: target }, { label: "Описание", key: "description" },
        { label: "Создан", key: "created_at" },
        { label: "", value: function (c) {
            return QV.el("button", { type: "button", class: "danger channel-delete", dataset: { channelId: c.id },
              onclick: function () {
                QV.guard(QV.api("DELETE", "/api/v1/admin/notification-channels/" + encodeURIComponent(c.id)).then(function () {
                  QV.showOk("Канал удалён");
                  return load();
                }));
              } }, "Удалить");
          } }
      ], r[0].channels || [], { id: "channels-table", empty: "Каналов нет",
        rowAttrs: function (c) { return { dataset: { channelName: c.name, channelType: c.channel_type } }; } }));
      QV.fill(rules, QV.table([
        { label: "Имя", key: "name" }, { label: "Событие", key: "event_type" }, { label: "Условия", key: "conditions" },
        { label: "Каналы", value: function (x) { return (x.channel_ids || []).join(", "); } },
        { label: "Приоритет", key: "priority" }, { label: "Включено", value: function (x) { return x.enabled ? "да" : "нет"; } }
      ], r[1].rules || [], { id: "notification-rules-table", empty: "Правил нет" }));
    });
  }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { name: v.name, channel_type: v.channel_type, config: config(v) };
    if (v.description) body.description = v.description;
    QV.guard(QV.api("POST", "/api/v1/admin/notification-channels", body).then(function (d) {
      QV.showOk(d.warning ? "Канал добавлен. " + d.warning : "Канал добавлен");
      return load();
    }));
  });
  QV.$("#channel-type").addEventListener("change", showTypeFields);
  showTypeFields();
  return load();
});
