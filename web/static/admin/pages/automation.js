/* Automation: API keys (the full key shown once, then its prefix), webhooks with their
   delivery log, and the deploy request that tells the subscribers of "deployment_started". */
QV.page(function () {
  var root = document.getElementById("automation");
  var API = "/api/v1/admin";
  var newKey = null;    // the key just made: shown until the next reload of the page
  var logOf = null;     // the webhook whose deliveries are shown

  function field(label, input) { return QV.el("label", null, label, input); }
  function list(text) {
    return String(text || "").split(",").map(function (s) { return s.trim(); }).filter(function (s) { return s; });
  }
  function removeButton(path, dataset, done) {
    return QV.el("button", { type: "button", class: "danger", dataset: dataset, onclick: function () {
      QV.guard(QV.api("DELETE", API + path).then(function () {
        QV.showOk("Удалено");
        return done();
      }));
    } }, "Удалить");
  }

  function keysTable(keys) {
    return QV.table([
      { label: "Имя", key: "name" },
      { label: "Префикс", key: "prefix" },
      { label: "Тип", key: "key_type" },
      { label: "Права", value: function (k) { return (k.permissions || []).join(", "); } },
      { label: "Сервис", key: "linked_service_name" },
      { label: "Включён", value: function (k) { return k.enabled ? "да" : "нет"; } },
      { label: "", value: function (k) { return removeButton("/api-keys/" + k.id, { keyId: k.id }, load); } }
    ], keys, { id: "keys-table", rowAttrs: function (k) { return { dataset: { keyId: k.id, keyName: k.name } }; } });
  }

  function keyForm(catalog) {
    var form = QV.el("form", { class: "qv-form", id: "key-form" },
      field("Имя", QV.el("input", { name: "name", required: true })),
      field("Тип", QV.el("select", { name: "key_type", id: "key-type" },
        QV.el("option", { value: "service" }, "service"), QV.el("option", { value: "public" }, "public"))),
      field("Сервис", QV.el("input", { name: "linked_service_name" })),
      field("Сущности (через запятую)", QV.el("input", { name: "allowed_entities" })),
      QV.el("fieldset", { id: "key-permissions" }, QV.el("legend", null, "Права"),
        catalog.map(function (p) {
          return QV.el("label", null, QV.el("input", { type: "checkbox", name: "perm:" + p.id }), p.label || p.id);
        })),
      QV.el("button", { type: "submit", id: "key-add" }, "Создать ключ"));
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(form);
      var body = { name: v.name, key_type: v.key_type, allowed_entities: list(v.allowed_entities),
                   permissions: catalog.filter(function (p) { return v["perm:" + p.id]; }).map(function (p) { return p.id; }) };
      if (v.key_type === "service") body.linked_service_name = v.linked_service_name;
      QV.guard(QV.api("POST", API + "/api-keys", body).then(function (d) {
        newKey = { name: v.name, key: d.key };
        QV.showOk(d.message || "Ключ создан");
        return load();
      }));
    });
    return form;
  }

  function hooksTable(hooks) {
    return QV.table([
      { label: "Имя", key: "name" },
      { label: "URL", key: "url" },
      { label: "События", value: function (h) { return (h.event_types || []).join(", "); } },
      { label: "Попытки", key: "retry_count" },
      { label: "Включён", value: function (h) { return h.enabled ? "да" : "нет"; } },
      { label: "", value: function (h) {
          return QV.el("span", null,
            QV.el("button", { type: "button", dataset: { showLog: h.id }, onclick: function () {
              logOf = h;
              QV.guard(load());
            } }, "Журнал"),
            removeButton("/webhooks/" + h.id, { hookId: h.id }, function () {
              if (logOf && logOf.id === h.id) logOf = null;
              return load();
            }));
        } }
    ], hooks, { id: "webhooks-table", rowAttrs: function (h) { return { dataset: { hookId: h.id, hookName: h.name } }; } });
  }

  function hookForm() {
    var form = QV.el("form", { class: "qv-form", id: "webhook-form" },
      field("Имя", QV.el("input", { name: "name", required: true })),
      field("URL", QV.el("input", { name: "url", required: true })),
      field("События (через запятую)", QV.el("input", { name: "event_types", value: "deployment_started" })),
      field("Секрет", QV.el("input", { name: "secret", type: "password", autocomplete: "off" })),
      field("Попыток", QV.el("input", { name: "retry_count", type: "number", value: "3", min: "0", max: "5" })),
      field("Таймаут, с", QV.el("input", { name: "timeout", type: "number", value: "10", min: "1", max: "30" })),
      QV.el("button", { type: "submit", id: "webhook-add" }, "Добавить webhook"));
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(form);
      var body = { name: v.name, url: v.url, event_types: list(v.event_types),
                   retry_count: Number(v.retry_count), timeout: Number(v.timeout) };
      if (v.secret) body.secret = v.secret;
      QV.guard(QV.api("POST", API + "/webhooks", body).then(function () {
        QV.showOk("Webhook добавлен");
        return load();
      }));
    });
    return form;
  }

  function deployForm() {
    var result = QV.el("p", { id: "deploy-result", class: "qv-muted" });
    var form = QV.el("form", { class: "qv-form", id: "deploy-form" },
      field("Сервис", QV.el("input", { name: "service_name", required: true })),
      field("Тег образа", QV.el("input", { name: "image_tag", required: true })),
      field("Окружение", QV.el("input", { name: "environment", value: "production" })),
      QV.el("button", { type: "submit", id: "deploy-run" }, "Развернуть"));
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(form);
      QV.guard(QV.api("POST", API + "/cicd/deploy", v).then(function (d) {
        QV.showOk(d.message);
        return load().then(function () {
          var shown = document.getElementById("deploy-result");
          shown.textContent = d.deployment_id;
          shown.dataset.deploymentId = d.deployment_id;
        });
      }));
    });
    return [form, result];
  }

  function deliveries(items) {
    return QV.table([
      { label: "Событие", key: "event_type" },
      { label: "Попытка", key: "attempt" },
      { label: "Статус", key: "status_code" },
      { label: "Успех", value: function (d) { return d.success ? "да" : "нет"; } },
      { label: "Ошибка", key: "error_message" },
      { label: "Время", key: "created_at" }
    ], items, { id: "deliveries-table", rowAttrs: function (d) {
      return { dataset: { deliveryId: d.id, event: d.event_type, success: d.success ? "1" : "0" } };
    } });
  }

  function load() {
    return Promise.all([
      QV.api("GET", API + "/api-keys"),
      QV.api("GET", API + "/api-keys/permissions-catalog"),
      QV.api("GET", API + "/webhooks"),
      logOf ? QV.api("GET", API + "/webhooks/" + logOf.id + "/deliveries?limit=50") : Promise.resolve(null)
    ]).then(function (r) {
      var hooks = r[2].webhooks || [];
      if (logOf && !hooks.some(function (h) { return h.id === logOf.id; })) logOf = null;
      QV.fill(root, [
        QV.el("h2", null, "API-ключи"),
        newKey ? QV.el("p", { id: "new-key", class: "qv-alert ok", dataset: { keyName: newKey.name } },
          "Ключ «" + newKey.name + "»: ", QV.el("code", { id: "new-key-value" }, newKey.key),
          " — сохраните его, он больше не будет показан") : null,
        keysTable(r[0].keys || []),
        QV.el("h3", null, "Новый ключ"), keyForm(r[1].permissions || []),
        QV.el("h2", null, "Webhooks"), hooksTable(hooks),
        QV.el("h3", null, "Новый webhook"), hookForm(),
        QV.el("h2", null, "Развертывание"), deployForm(),
        logOf && r[3] ? [QV.el("h2", { id: "deliveries-title", dataset: { hookId: logOf.id } }, "Журнал доставки: " + logOf.name),
                         deliveries(r[3].deliveries || [])] : null
      ]);
      newKey = null;
      root.dataset.loaded = String(Date.now());
    });
  }
  return load();
});
