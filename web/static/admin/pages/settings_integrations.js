/* Settings and integrations: the notification channels (webhook, e-mail, Slack, Telegram)
   with a form to add one, and the notification rules that send to them; the monitoring
   integrations (add, edit with masked secrets kept, sync, delete), the backups (create by type,
   list by pages, delete, clean-up) and the system health summary. */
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
  return Promise.all([load(), integrationsPart(root), backupsPart(root), healthPart(root)]);
});

/* The monitoring integrations: the form adds one or, after "Изменить", updates it; a secret
   listed as "********" is sent back as it is and the server keeps the stored value. */
function integrationsPart(root) {
  var list = QV.el("div", { id: "integrations" });
  var types = ["prometheus", "grafana", "elasticsearch"];
  var fields = { prometheus: ["pushgateway_url"], grafana: ["api_url", "api_key"], elasticsearch: ["url"] };
  function field(label, input, type) {
    return QV.el("label", { class: type ? "integration-config" : null, dataset: type ? { for: type } : null }, label, input);
  }
  var form = QV.el("form", { class: "qv-form", id: "integration-form" },
    field("Имя", QV.el("input", { name: "name", required: true })),
    field("Тип", QV.el("select", { name: "integration_type", id: "integration-type" },
      types.map(function (t) { return QV.el("option", { value: t }, t); }))),
    field("Pushgateway URL", QV.el("input", { name: "pushgateway_url", type: "url" }), "prometheus"),
    field("API URL", QV.el("input", { name: "api_url", type: "url" }), "grafana"),
    field("API ключ", QV.el("input", { name: "api_key", type: "password", autocomplete: "off" }), "grafana"),
    field("URL", QV.el("input", { name: "url", type: "url" }), "elasticsearch"),
    field("Описание", QV.el("input", { name: "description" })),
    field("Включена", QV.el("input", { name: "enabled", type: "checkbox", checked: true })),
    QV.el("button", { type: "submit", id: "integration-save" }, "Добавить интеграцию"),
    QV.el("button", { type: "button", id: "integration-cancel", hidden: true }, "Отмена"));
  QV.append(root, [QV.el("h2", null, "Интеграции"), list, QV.el("h2", { id: "integration-form-title" }, "Новая интеграция"), form]);
  var editing = null;

  function showTypeFields() {
    var t = QV.$("#integration-type").value;
    QV.$$(".integration-config", form).forEach(function (l) { l.style.display = l.dataset.for === t ? "" : "none"; });
  }
  function reset() {
    editing = null;
    form.reset();
    QV.$("#integration-save").textContent = "Добавить интеграцию";
    QV.$("#integration-form-title").textContent = "Новая интеграция";
    QV.$("#integration-cancel").hidden = true;
    form.elements.name.disabled = false;
    showTypeFields();
  }
  function edit(item) {
    editing = item;
    reset();
    editing = item;
    form.elements.name.value = item.name;
    form.elements.name.disabled = true;
    form.elements.integration_type.value = item.integration_type;
    Object.keys(fields).forEach(function (t) {
      fields[t].forEach(function (k) { form.elements[k].value = (item.config || {})[k] || ""; });
    });
    form.elements.description.value = item.description || "";
    form.elements.enabled.checked = !!item.enabled;
    QV.$("#integration-save").textContent = "Сохранить";
    QV.$("#integration-form-title").textContent = "Изменение: " + item.name;
    QV.$("#integration-cancel").hidden = false;
    showTypeFields();
  }
  function config(v, base) {
    var c = {};
    Object.keys(base || {}).forEach(function (k) { c[k] = base[k]; });
    (fields[v.integration_type] || []).forEach(function (k) {
      if (v[k]) c[k] = v[k];
      else delete c[k];
    });
    return c;
  }
  function target(i) {
    var c = i.config || {};
    return c.api_url || c.url || c.pushgateway_url || null;
  }
  function load() {
    return QV.api("GET", "/api/v1/admin/integrations").then(function (d) {
      QV.fill(list, QV.table([
        { label: "Имя", key: "name" }, { label: "Тип", key: "integration_type" },
        { label: "Адрес", value: target },
        { label: "Ключ", value: function (i) { return (i.config || {}).api_key; } },
        { label: "Включена", value: function (i) { return i.enabled ? "да" : "нет"; } },
        { label: "Синхронизация", key: "sync_status" }, { label: "Когда", key: "last_sync" },
        { label: "Ошибка", key: "sync_error" },
        { label: "", value: function (i) {
            return QV.el("span", null,
              QV.el("button", { type: "button", class: "integration-sync", onclick: function () {
                QV.guard(QV.api("POST", "/api/v1/admin/integrations/" + encodeURIComponent(i.id) + "/sync")
                  .then(function (r) { QV.showOk(r.message); }, function (e) { QV.showError(e); })
                  .then(load));
              } }, "Синхронизировать"), " ",
              QV.el("button", { type: "button", class: "integration-edit", onclick: function () { edit(i); } }, "Изменить"), " ",
              QV.el("button", { type: "button", class: "danger integration-delete", onclick: function () {
                QV.guard(QV.api("DELETE", "/api/v1/admin/integrations/" + encodeURIComponent(i.id)).then(function () {
                  QV.showOk("Интеграция удалена");
                  if (editing && editing.id === i.id) reset();
                  return load();
                }));
              } }, "Удалить"));
          } }
      ], d.integrations || [], { id: "integrations-table", empty: "Интеграций нет",
        rowAttrs: function (i) {
          return { dataset: { integrationName: i.name, integrationId: i.id, syncStatus: i.sync_status || "" } };
        } }));
    });
  }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { integration_type: v.integration_type, description: v.description || null, enabled: !!v.enabled };
    var call;
    if (editing) {
      body.config = config(v, editing.config);
      call = QV.api("PUT", "/api/v1/admin/integrations/" + encodeURIComponent(editing.id), body);
    } else {
      body.name = v.name;
      body.config = config(v, null);
      call = QV.api("POST", "/api/v1/admin/integrations", body);
    }
    QV.guard(call.then(function () {
      QV.showOk(editing ? "Интеграция сохранена" : "Интеграция добавлена");
      reset();
      return load();
    }));
  });
  QV.$("#integration-type").addEventListener("change", showTypeFields);
  QV.$("#integration-cancel").addEventListener("click", reset);
  showTypeFields();
  return load();
}

/* The backups: one form per type, the list ten at a time, deletion and the clean-up. */
function backupsPart(root) {
  var pageSize = 10;
  var offset = 0;
  var list = QV.el("div", { id: "backups" });
  var pager = QV.el("div", { class: "qv-form", id: "backups-pager" });
  var form = QV.el("form", { class: "qv-form", id: "backup-form" },
    QV.el("label", null, "Тип", QV.el("select", { name: "backup_type", id: "backup-type" },
      [["full", "Полная"], ["database", "База данных"], ["config", "Конфигурация"]].map(function (t) {
        return QV.el("option", { value: t[0] }, t[1]);
      }))),
    QV.el("label", null, "Описание", QV.el("input", { name: "description" })),
    QV.el("button", { type: "submit", id: "backup-create" }, "Создать резервную копию"),
    QV.el("button", { type: "button", id: "backup-cleanup" }, "Удалить старые"));
  QV.append(root, [QV.el("h2", null, "Резервные копии"), form, list, pager]);

  function size(b) {
    if (b.file_size === null || b.file_size === undefined) return null;
    return b.file_size < 1024 ? b.file_size + " Б" : (b.file_size / 1024).toFixed(1) + " КБ";
  }
  function load() {
    var path = "/api/v1/admin/backups?limit=" + pageSize + "&offset=" + offset;
    return QV.api("GET", path).then(function (d) {
      var rows = d.backups || [];
      if (!rows.length && offset > 0 && d.total > 0) {
        offset = Math.max(0, offset - pageSize);
        return load();
      }
      QV.fill(list, QV.table([
        { label: "Имя", key: "backup_name" }, { label: "Тип", key: "backup_type" }, { label: "Статус", key: "status" },
        { label: "Размер", value: size }, { label: "Создана", key: "created_at" },
        { label: "Описание", key: "description" },
        { label: "Ошибка", value: function (b) { return b.metadata && b.metadata.error ? b.metadata.error : null; } },
        { label: "", value: function (b) {
            return QV.el("button", { type: "button", class: "danger backup-delete", onclick: function () {
              QV.guard(QV.api("DELETE", "/api/v1/admin/backups/" + encodeURIComponent(b.id)).then(function () {
                QV.showOk("Резервная копия удалена");
                return load();
              }));
            } }, "Удалить");
          } }
      ], rows, { id: "backups-table", empty: "Резервных копий нет",
        rowAttrs: function (b) { return { dataset: { backupName: b.backup_name, backupType: b.backup_type, status: b.status } }; } }));
      var total = d.total || 0;
      var pages = Math.max(1, Math.ceil(total / pageSize));
      var current = Math.floor(offset / pageSize) + 1;
      QV.fill(pager, [
        QV.el("button", { type: "button", id: "backups-prev", disabled: offset === 0, onclick: function () {
          offset = Math.max(0, offset - pageSize);
          QV.guard(load());
        } }, "Назад"),
        QV.el("span", { id: "backups-page", class: "qv-muted" }, "Страница " + current + " из " + pages + " (всего " + total + ")"),
        QV.el("button", { type: "button", id: "backups-next", disabled: offset + pageSize >= total, onclick: function () {
          offset += pageSize;
          QV.guard(load());
        } }, "Вперёд")]);
    });
  }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { backup_type: v.backup_type };
    if (v.description) body.description = v.description;
    QV.guard(QV.api("POST", "/api/v1/admin/backups", body)
      .then(function (r) { QV.showOk("Резервная копия создана: " + r.file_path); }, function (e) { QV.showError(e); })
      .then(function () { offset = 0; return load(); }));
  });
  QV.$("#backup-cleanup").addEventListener("click", function () {
    QV.guard(QV.api("POST", "/api/v1/admin/backups/cleanup").then(function (r) {
      QV.showOk("Удалено старых резервных копий: " + r.deleted_count);
      return load();
    }));
  });
  return load();
}

/* Readiness of the mail and file storage capabilities. */
function healthPart(root) {
  var box = QV.el("div", { id: "system-health" });
  QV.append(root, [QV.el("h2", null, "Состояние системы"), box]);
  var names = { mail: "Почта", files: "Файловое хранилище" };
  return QV.api("GET", "/api/v1/admin/system/health").then(function (d) {
    var h = d.health || {};
    QV.fill(box, QV.table([{ label: "Компонент", key: "name" }, { label: "Состояние", key: "state" }],
      ["mail", "files"].map(function (k) { return { id: k, name: names[k], state: h[k] }; }),
      { id: "system-health-table", rowAttrs: function (r) { return { dataset: { component: r.id, state: r.state } }; } }));
  });
}
