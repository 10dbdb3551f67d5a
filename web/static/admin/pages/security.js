/* Security: the sign-in lockout (attempts, window, lock time) and the public registration
   settings, for users who may manage the authentication settings; for administrators also the
   IP lists, WAF rules, security events, temporary blocks, attack-protection figures and a test
   of a JSON document against the input validator. */
QV.page(function () {
  var root = document.getElementById("security");
  var area = QV.isAdmin() ? securityArea() : null;
  if (root.dataset.canManageAuthSettings !== "true") {
    QV.fill(root, [QV.el("p", { class: "qv-muted", id: "security-readonly" }, "Недостаточно прав для изменения настроек входа"),
      area ? area.node : null]);
    return area ? area.load() : null;
  }
  function field(label, input) { return QV.el("label", null, label, input); }
  function number(name) { return QV.el("input", { name: name, type: "number", min: "0", step: "1", required: true }); }
  var lockout = QV.el("form", { class: "qv-form", id: "lockout-form" },
    field("Попыток до блокировки", number("max_attempts")),
    field("Окно подсчёта, с", number("window_seconds")),
    field("Блокировка, с", number("duration_seconds")),
    QV.el("button", { type: "submit", id: "lockout-save" }, "Сохранить"));
  var publicForm = QV.el("form", { class: "qv-form", id: "public-auth-form" },
    field("Открытая регистрация", QV.el("input", { name: "allow_public_registration", type: "checkbox" })),
    field("Подтверждение e-mail", QV.el("input", { name: "require_email_verification", type: "checkbox" })),
    field("Роль по умолчанию (id)", QV.el("input", { name: "default_role_id", type: "number", min: "1" })),
    field("Адрес подтверждения", QV.el("input", { name: "confirmation_base_url" })),
    QV.el("button", { type: "submit", id: "public-auth-save" }, "Сохранить"));
  QV.fill(root, [QV.el("h2", null, "Блокировка входа"), lockout, QV.el("h2", null, "Регистрация"), publicForm,
    area ? area.node : null]);

  function put(form, values) {
    Object.keys(values || {}).forEach(function (k) {
      var f = form.querySelector("[name=" + k + "]");
      if (!f) return;
      if (f.type === "checkbox") f.checked = !!values[k];
      else f.value = values[k] === null || values[k] === undefined ? "" : String(values[k]);
    });
  }

  function loadLockout() {
    return QV.api("GET", "/api/v1/admin/auth/settings/lockout").then(function (d) {
      put(lockout, d);
      lockout.dataset.maxAttempts = String(d.max_attempts);
    });
  }

  lockout.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(lockout);
    var body = {};
    Object.keys(v).forEach(function (k) { body[k] = Number(v[k]); });
    QV.guard(QV.api("PATCH", "/api/v1/admin/auth/settings/lockout", body).then(function (d) {
      put(lockout, d);
      lockout.dataset.maxAttempts = String(d.max_attempts);
      QV.showOk("Настройки блокировки сохранены");
    }));
  });
  publicForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(publicForm);
    var body = { allow_public_registration: v.allow_public_registration, require_email_verification: v.require_email_verification,
      confirmation_base_url: v.confirmation_base_url };
    if (v.default_role_id !== "") body.default_role_id = Number(v.default_role_id);
    QV.guard(QV.api("PATCH", "/api/v1/admin/auth/settings/public", body).then(function (d) {
      put(publicForm, d);
      QV.showOk("Настройки регистрации сохранены");
    }));
  });
  return Promise.all([loadLockout(), QV.api("GET", "/api/v1/admin/auth/settings/public").then(function (d) { put(publicForm, d); }),
    area ? area.load() : null]);
});


/* The administrator's security area: {node, load()}; each part reloads its list after a change
   and marks it data-loaded when drawn. */
function securityArea() {
  var base = "/api/v1/admin/security";
  function field(label, input) { return QV.el("label", null, label, input); }
  function options(name, values, attrs) {
    return QV.el("select", Object.assign({ name: name }, attrs || {}), values.map(function (v) {
      return QV.el("option", { value: v[0] }, v[1]);
    }));
  }
  function button(text, attrs, onclick) {
    var b = QV.el("button", Object.assign({ type: "button" }, attrs || {}), text);
    if (onclick) b.addEventListener("click", onclick);
    return b;
  }
  function trimmed(values) {
    var out = {};
    Object.keys(values).forEach(function (k) {
      var v = values[k];
      if (typeof v === "string") v = v.trim();
      if (v !== "") out[k] = v;
    });
    return out;
  }
  // Counts the draws of a part, so a caller can wait for the next one.
  function mark(node) { node.dataset.loaded = String(Number(node.dataset.loaded || 0) + 1); }

  // ---- IP lists ----
  var ipForm = QV.el("form", { class: "qv-form", id: "ip-form" },
    field("IP адрес", QV.el("input", { name: "ip_address", required: true })),
    field("Диапазон (CIDR)", QV.el("input", { name: "ip_range", placeholder: "10.0.0.0/24" })),
    field("Список", options("list_type", [["blacklist", "Чёрный список"], ["whitelist", "Белый список"]])),
    field("Описание", QV.el("input", { name: "description" })),
    field("Действует до", QV.el("input", { name: "expires_at", type: "datetime-local" })),
    QV.el("button", { type: "submit", id: "ip-add" }, "Добавить"));
  var ipFilter = options("type", [["", "Все списки"], ["blacklist", "Чёрный список"], ["whitelist", "Белый список"]],
    { id: "ip-type-filter" });
  var ipList = QV.el("div", { id: "ip-lists" });

  function loadIps() {
    var q = ipFilter.value ? "?type=" + encodeURIComponent(ipFilter.value) : "";
    return QV.api("GET", base + "/ip-lists" + q).then(function (d) {
      QV.fill(ipList, QV.table([
        { label: "IP", key: "ip_address" }, { label: "Диапазон", key: "ip_range" }, { label: "Список", key: "list_type" },
        { label: "Описание", key: "description" }, { label: "Включён", key: "enabled" }, { label: "До", key: "expires_at" },
        { label: "Добавлен", key: "created_at" },
        { label: "", value: function (e) {
          return button("Удалить", { class: "danger ip-delete", dataset: { ipId: e.id } }, function () { removeIp(e.id); });
        } },
      ], d.entries, { id: "ip-table", empty: "Список пуст",
        rowAttrs: function (e) { return { dataset: { ipId: e.id, ip: e.ip_address, listType: e.list_type } }; } }));
      mark(ipList);
    });
  }
  function removeIp(id) {
    return QV.guard(QV.api("DELETE", base + "/ip-lists/" + encodeURIComponent(id)).then(function () {
      QV.showOk("IP удалён из списка");
      return loadIps();
    }));
  }
  ipForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var body = trimmed(QV.formValues(ipForm));
    QV.guard(QV.api("POST", base + "/ip-lists", body).then(function () {
      QV.showOk("IP добавлен в список");
      ipForm.reset();
      return loadIps();
    }));
  });
  ipFilter.addEventListener("change", function () { QV.guard(loadIps()); });

  // ---- WAF rules: one form adds a rule or, after "Изменить", saves the chosen one ----
  var ruleForm = QV.el("form", { class: "qv-form", id: "rule-form" },
    QV.el("input", { name: "id", type: "hidden" }),
    field("Название", QV.el("input", { name: "name", required: true })),
    field("Тип", QV.el("input", { name: "rule_type", required: true, value: "custom" })),
    field("Шаблон (regex)", QV.el("input", { name: "pattern", required: true })),
    field("Где искать", options("match_location", [["all", "везде"], ["url", "путь"], ["headers", "заголовки"], ["body", "тело"]])),
    field("Действие", options("action", [["block", "блокировать"], ["log", "только событие"]])),
    field("Важность", options("severity", [["low", "low"], ["medium", "medium"], ["high", "high"], ["critical", "critical"]])),
    field("Приоритет", QV.el("input", { name: "priority", type: "number", step: "1", value: "0" })),
    field("Описание", QV.el("input", { name: "description" })),
    field("Включено", QV.el("input", { name: "enabled", type: "checkbox", checked: true })),
    QV.el("button", { type: "submit", id: "rule-save" }, "Добавить правило"),
    button("Отмена", { class: "secondary", id: "rule-cancel", hidden: true }, function () { resetRuleForm(); }));
  var ruleList = QV.el("div", { id: "waf-rules" });
  var rules = {};

  function resetRuleForm() {
    ruleForm.reset();
    ruleForm.querySelector("[name=id]").value = "";
    QV.$("#rule-save", ruleForm).textContent = "Добавить правило";
    QV.$("#rule-cancel", ruleForm).hidden = true;
  }
  function editRule(id) {
    var r = rules[id];
    if (!r) return;
    ["id", "name", "rule_type", "pattern", "match_location", "action", "severity", "priority", "description"].forEach(function (k) {
      ruleForm.querySelector("[name=" + k + "]").value = r[k] === null || r[k] === undefined ? "" : String(r[k]);
    });
    ruleForm.querySelector("[name=enabled]").checked = !!r.enabled;
    QV.$("#rule-save", ruleForm).textContent = "Сохранить правило";
    QV.$("#rule-cancel", ruleForm).hidden = false;
  }
  function loadRules() {
    return QV.api("GET", base + "/waf-rules").then(function (d) {
      rules = {};
      (d.rules || []).forEach(function (r) { rules[r.id] = r; });
      QV.fill(ruleList, QV.table([
        { label: "Название", key: "name" }, { label: "Тип", key: "rule_type" }, { label: "Шаблон", key: "pattern" },
        { label: "Где", key: "match_location" }, { label: "Действие", key: "action" }, { label: "Важность", key: "severity" },
        { label: "Приоритет", key: "priority" }, { label: "Включено", key: "enabled" },
        { label: "", value: function (r) {
          return QV.el("span", null,
            button("Изменить", { class: "secondary rule-edit", dataset: { ruleId: r.id } }, function () { editRule(r.id); }), " ",
            button("Удалить", { class: "danger rule-delete", dataset: { ruleId: r.id } }, function () { removeRule(r.id); }));
        } },
      ], d.rules, { id: "rules-table", empty: "Правил нет",
        rowAttrs: function (r) { return { dataset: { ruleId: r.id, ruleName: r.name } }; } }));
      mark(ruleList);
    });
  }
  function removeRule(id) {
    return QV.guard(QV.api("DELETE", base + "/waf-rules/" + encodeURIComponent(id)).then(function () {
      QV.showOk("Правило удалено");
      if (ruleForm.querySelector("[name=id]").value === String(id)) resetRuleForm();
      return loadRules();
    }));
  }
  ruleForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(ruleForm);
    var body = { name: v.name.trim(), rule_type: v.rule_type.trim(), pattern: v.pattern, match_location: v.match_location,
      action: v.action, severity: v.severity, priority: Number(v.priority || 0), description: v.description.trim() || null,
      enabled: v.enabled };
    var id = v.id;
    var call = id ? QV.api("PUT", base + "/waf-rules/" + encodeURIComponent(id), body) : QV.api("POST", base + "/waf-rules", body);
    QV.guard(call.then(function () {
      QV.showOk(id ? "Правило сохранено" : "Правило добавлено");
      resetRuleForm();
      return loadRules();
    }));
  });

  // ---- security events ----
  var eventsFilter = QV.el("form", { class: "qv-form", id: "events-filter" },
    field("Тип события", QV.el("input", { name: "event_type", placeholder: "ip_access_denied" })),
    field("Важность", options("severity", [["", "любая"], ["low", "low"], ["medium", "medium"], ["high", "high"], ["critical", "critical"]])),
    field("IP адрес", QV.el("input", { name: "ip_address" })),
    field("Состояние", options("resolved", [["", "все"], ["no", "открытые"], ["yes", "решённые"]])),
    QV.el("button", { type: "submit", id: "events-apply" }, "Показать"));
  var eventsTotal = QV.el("p", { class: "qv-muted", id: "events-total" });
  var eventList = QV.el("div", { id: "security-events" });

  function loadEvents() {
    var v = QV.formValues(eventsFilter);
    var q = ["limit=100"];
    ["event_type", "severity", "ip_address"].forEach(function (k) {
      if (v[k].trim()) q.push(k + "=" + encodeURIComponent(v[k].trim()));
    });
    // The route reads a present, non-empty "resolved" as true and an empty one as false.
    if (v.resolved === "yes") q.push("resolved=1");
    if (v.resolved === "no") q.push("resolved=");
    return QV.api("GET", base + "/events?" + q.join("&")).then(function (d) {
      var events = d.events || [];
      eventsTotal.textContent = "Показано " + events.length + " из " + d.total;
      eventsTotal.dataset.total = String(d.total);
      QV.fill(eventList, QV.table([
        { label: "Время", key: "timestamp" }, { label: "Тип", key: "event_type" }, { label: "IP", key: "ip_address" },
        { label: "Важность", key: "severity" }, { label: "Описание", key: "description" },
        { label: "Запрос", value: function (e) { return [e.request_method, e.request_path].filter(Boolean).join(" ") || "—"; } },
        { label: "Решено", value: function (e) { return e.resolved ? "да" : "нет"; } },
        { label: "", value: function (e) {
          return e.resolved ? null : button("Решено", { class: "secondary event-resolve", dataset: { eventId: e.id } },
            function () { resolveEvent(e.id); });
        } },
      ], events, { id: "events-table", empty: "Событий нет",
        rowAttrs: function (e) {
          return { dataset: { eventId: e.id, eventType: e.event_type, ip: e.ip_address, resolved: String(!!e.resolved) } };
        } }));
      mark(eventList);
    });
  }
  function resolveEvent(id) {
    return QV.guard(QV.api("POST", base + "/events/" + encodeURIComponent(id) + "/resolve").then(function () {
      QV.showOk("Событие отмечено решённым");
      return loadEvents();
    }));
  }
  eventsFilter.addEventListener("submit", function (ev) {
    ev.preventDefault();
    QV.guard(loadEvents());
  });

  // ---- temporary blocks ----
  var blockForm = QV.el("form", { class: "qv-form", id: "block-form" },
    field("IP адрес", QV.el("input", { name: "ip_address", required: true })),
    field("На, с", QV.el("input", { name: "duration_seconds", type: "number", min: "1", step: "1", value: "3600" })),
    QV.el("button", { type: "submit", id: "block-submit" }, "Заблокировать"),
    button("Разблокировать", { class: "secondary", id: "unblock-submit" }, function () {
      var ip = blockForm.querySelector("[name=ip_address]").value.trim();
      QV.guard(QV.api("POST", base + "/ip-unblock", { ip_address: ip }).then(function () {
        blockResult.textContent = "IP " + ip + " разблокирован";
        blockResult.dataset.state = "unblocked";
        blockResult.dataset.ip = ip;
      }));
    }));
  var blockResult = QV.el("p", { id: "block-result", class: "qv-muted" });
  blockForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(blockForm);
    var ip = v.ip_address.trim();
    QV.guard(QV.api("POST", base + "/ip-block", { ip_address: ip, duration_seconds: Number(v.duration_seconds || 3600) })
      .then(function (d) {
        blockResult.textContent = "IP " + ip + " заблокирован до " + d.unblock_time;
        blockResult.dataset.state = "blocked";
        blockResult.dataset.ip = ip;
        return loadEvents();
      }));
  });

  // ---- attack protection: figures and the validator ----
  var stats = QV.el("div", { id: "protection-stats" });
  function loadStats() {
    return QV.api("GET", "/api/v1/admin/security-protection/stats").then(function (d) {
      var rows = [];
      (function flat(prefix, value) {
        if (value && typeof value === "object" && !Array.isArray(value))
          Object.keys(value).forEach(function (k) { flat(prefix ? prefix + "." + k : k, value[k]); });
        else rows.push({ key: prefix, value: value });
      })("", d.stats);
      QV.fill(stats, QV.table([{ label: "Показатель", key: "key" }, { label: "Значение", key: "value" }], rows,
        { id: "protection-stats-table", rowAttrs: function (r) { return { dataset: { field: r.key } }; } }));
      mark(stats);
    });
  }
  var validateInput = QV.el("textarea", { id: "validate-input", rows: "4", cols: "60", placeholder: "{\"q\": \"...\"}" });
  var validateResult = QV.el("p", { id: "validate-result" });
  function showValidation(state, text, attackType) {
    validateResult.textContent = text;
    validateResult.dataset.state = state;
    validateResult.dataset.attackType = attackType || "";
  }
  var validateButton = button("Проверить", { id: "validate-submit" }, function () {
    var doc;
    try {
      doc = JSON.parse(validateInput.value);
    } catch (e) {
      showValidation("invalid", "Неверный JSON: " + e.message);
      return;
    }
    QV.api("POST", "/api/v1/admin/security-protection/validate", doc).then(function (d) {
      showValidation("valid", d.message);
    }, function (e) {
      if (e && e.status === 401) return;
      var type = e && e.body && e.body.attack_type;
      showValidation("refused", e.message + (type ? " (" + type + ")" : ""), type);
    });
  });

  var node = QV.el("div", { id: "security-area" },
    QV.el("h2", null, "IP списки"), ipForm, QV.el("p", null, ipFilter), ipList,
    QV.el("h2", null, "WAF правила"), ruleForm, ruleList,
    QV.el("h2", null, "События безопасности"), eventsFilter, eventsTotal, eventList,
    QV.el("h2", null, "Временная блокировка"), blockForm, blockResult,
    QV.el("h2", null, "Защита от атак"), QV.el("p", null, button("Обновить", { class: "secondary", id: "stats-refresh" },
      function () { QV.guard(loadStats()); })), stats,
    QV.el("h3", null, "Проверка данных"), validateInput, QV.el("p", null, validateButton), validateResult);
  return {
    node: node,
    load: function () { return Promise.all([loadIps(), loadRules(), loadEvents(), loadStats()]); },
  };
}
