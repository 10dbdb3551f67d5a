/* Settings: the typed system settings (filter, add, edit, delete) and the public listener's web
   settings. The web settings take effect for ports at the next start; a key-required public API
   without a chosen key is shown as a warning. */
QV.page(function () {
  var systemRoot = document.getElementById("system-settings");
  var webRoot = document.getElementById("web-settings");
  if (!systemRoot || !webRoot) return null;
  function field(label, input) { return QV.el("label", null, label, input); }

  // ---- system settings ----

  var types = ["string", "integer", "boolean", "json"];
  var filter = QV.el("form", { class: "qv-form", id: "system-settings-filter" },
    field("Категория", QV.el("input", { name: "category", id: "system-settings-category" })),
    field("Ключ содержит", QV.el("input", { name: "text", id: "system-settings-text" })),
    QV.el("button", { type: "submit", id: "system-settings-apply" }, "Показать"));
  var form = QV.el("form", { class: "qv-form", id: "system-setting-form" },
    field("Ключ", QV.el("input", { name: "key", required: true, maxlength: "128", autocomplete: "off" })),
    field("Значение", QV.el("input", { name: "value", autocomplete: "off" })),
    field("Тип", QV.el("select", { name: "value_type" }, types.map(function (t) { return QV.el("option", { value: t }, t); }))),
    field("Категория", QV.el("input", { name: "category", value: "general", maxlength: "64" })),
    field("Описание", QV.el("input", { name: "description", maxlength: "512" })),
    field("Шифровать", QV.el("input", { name: "is_encrypted", type: "checkbox" })),
    QV.el("button", { type: "submit", id: "system-setting-save" }, "Сохранить"),
    QV.el("button", { type: "button", id: "system-setting-new" }, "Новая"));
  var list = QV.el("div", { id: "system-settings-list" });
  QV.fill(systemRoot, [QV.el("h2", null, "Системные настройки"), filter, list,
    QV.el("h3", { id: "system-setting-form-title" }, "Новая настройка"), form]);

  // The typed value the form stands for; a JSON text that does not parse is refused here.
  function typedValue(text, type) {
    if (type === "boolean") return ["true", "1", "yes", "on"].indexOf(text.trim().toLowerCase()) >= 0;
    if (type === "integer" && /^\s*[-+]?\d+\s*$/.test(text)) return Number(text);
    if (type === "json") return JSON.parse(text);
    return text;
  }

  function edit(item) {
    form.querySelector("[name=key]").value = item.key;
    form.querySelector("[name=key]").readOnly = true;
    form.querySelector("[name=value]").value = item.value === null || item.value === undefined ? ""
      : typeof item.value === "object" ? JSON.stringify(item.value) : String(item.value);
    form.querySelector("[name=value_type]").value = types.indexOf(item.value_type) >= 0 ? item.value_type : "string";
    form.querySelector("[name=category]").value = item.category || "general";
    form.querySelector("[name=description]").value = item.description || "";
    form.querySelector("[name=is_encrypted]").checked = !!item.is_encrypted;
    QV.$("#system-setting-form-title").textContent = "Настройка " + item.key;
  }

  function reset() {
    form.reset();
    form.querySelector("[name=key]").readOnly = false;
    QV.$("#system-setting-form-title").textContent = "Новая настройка";
  }

  function load() {
    var f = QV.formValues(filter);
    var path = "/api/v1/admin/settings" + (f.category ? "?category=" + encodeURIComponent(f.category) : "");
    return QV.api("GET", path).then(function (d) {
      var needle = (f.text || "").toLowerCase();
      var rows = (d.settings || []).filter(function (s) { return !needle || String(s.key).toLowerCase().indexOf(needle) >= 0; });
      QV.fill(list, QV.table([
        { label: "Ключ", value: function (s) { return s.key; } },
        { label: "Значение", value: function (s) { return s.value; } },
        { label: "Тип", value: function (s) { return s.value_type; } },
        { label: "Категория", value: function (s) { return s.category; } },
        { label: "Описание", value: function (s) { return s.description; } },
        { label: "Шифр.", value: function (s) { return s.is_encrypted ? "да" : "нет"; } },
        { label: "Изменена", value: function (s) { return s.updated_at; } },
        { label: "", value: function (s) {
          return QV.el("span", null,
            QV.el("button", { type: "button", class: "setting-edit", onclick: function () { edit(s); } }, "Изменить"), " ",
            QV.el("button", { type: "button", class: "setting-delete", onclick: function () {
              QV.guard(QV.api("DELETE", "/api/v1/admin/settings/" + encodeURIComponent(s.key)).then(function () {
                QV.showOk("Настройка «" + s.key + "» удалена");
                return load();
              }));
            } }, "Удалить"));
        } }
      ], rows, { id: "system-settings-table", empty: "Настроек нет",
                 rowAttrs: function (s) { return { dataset: { key: s.key, type: s.value_type } }; } }));
      list.dataset.loaded = String(Date.now());
    });
  }

  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  QV.$("#system-setting-new").addEventListener("click", reset);
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { value_type: v.value_type, category: v.category || "general", is_encrypted: !!v.is_encrypted };
    if (v.description) body.description = v.description;
    try {
      body.value = typedValue(v.value, v.value_type);
    } catch (e) {
      QV.showError(new Error("Значение не является JSON: " + e.message));
      return;
    }
    QV.guard(QV.api("PUT", "/api/v1/admin/settings/" + encodeURIComponent(v.key), body).then(function () {
      QV.showOk("Настройка «" + v.key + "» сохранена");
      reset();
      return load();
    }));
  });

  // ---- web settings ----

  var webForm = QV.el("form", { class: "qv-form", id: "web-settings-form" },
    field("Порт панели", QV.el("input", { name: "port", type: "number", min: "1", max: "65535", required: true })),
    field("Порт публичного API", QV.el("input", { name: "public_port", type: "number", min: "1", max: "65535", required: true })),
    field("Публичный API на своём порту", QV.el("input", { name: "public_api_separate", type: "checkbox" })),
    field("Публичный API включён", QV.el("input", { name: "public_api_enabled", type: "checkbox" })),
    field("Доступ", QV.el("select", { name: "public_api_access_mode" },
      QV.el("option", { value: "open" }, "открытый (open)"),
      QV.el("option", { value: "api_key_required" }, "по ключу (api_key_required)"))),
    field("Ключ публичного API", QV.el("select", { name: "public_api_key_id", id: "web-settings-key" })),
    QV.el("button", { type: "submit", id: "web-settings-save" }, "Сохранить"));
  var warning = QV.el("div", { class: "qv-banner warning", id: "web-settings-warning", hidden: true },
    "Публичный API требует ключ, но ключ не выбран: клиенты не смогут обратиться к API.");
  QV.fill(webRoot, [QV.el("h2", null, "Web и публичный API"),
    QV.el("p", { class: "qv-muted" }, "Смена портов вступает в силу после перезапуска."), warning, webForm]);

  function putWeb(d) {
    var web = d.web || {};
    webForm.querySelector("[name=port]").value = web.port === null || web.port === undefined ? "" : String(web.port);
    webForm.querySelector("[name=public_port]").value = web.public_port === null || web.public_port === undefined ? "" : String(web.public_port);
    webForm.querySelector("[name=public_api_separate]").checked = web.public_api_separate === true;
    webForm.querySelector("[name=public_api_enabled]").checked = web.public_api_enabled === true;
    webForm.querySelector("[name=public_api_access_mode]").value = web.public_api_access_mode === "api_key_required" ? "api_key_required" : "open";
    var current = web.public_api_key_id === null || web.public_api_key_id === undefined ? "" : String(web.public_api_key_id);
    var keys = d.public_keys || [];
    QV.fill("web-settings-key", [QV.el("option", { value: "" }, "не выбран")].concat(keys.map(function (k) {
      return QV.el("option", { value: String(k.id), selected: String(k.id) === current }, k.name + " (" + k.prefix + ")");
    })));
    warning.hidden = d.misconfiguration !== true;
    webForm.dataset.loaded = String(Date.now());
    webForm.dataset.misconfiguration = String(d.misconfiguration === true);
  }

  function loadWeb() { return QV.api("GET", "/api/v1/admin/settings/web").then(putWeb); }

  webForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(webForm);
    var body = {
      port: Number(v.port), public_port: Number(v.public_port),
      public_api_separate: !!v.public_api_separate, public_api_enabled: !!v.public_api_enabled,
      public_api_access_mode: v.public_api_access_mode,
      public_api_key_id: v.public_api_key_id ? Number(v.public_api_key_id) : null
    };
    QV.guard(QV.api("PUT", "/api/v1/admin/settings/web", body).then(function (r) {
      QV.showOk(r.message || "Настройки web сохранены");
      return loadWeb();
    }));
  });

  return Promise.all([load(), loadWeb()]);
});
