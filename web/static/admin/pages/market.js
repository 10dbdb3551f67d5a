/* Market: the catalogue of the artifact registry (search, filters, pages), one card with its
   publisher, a dry run and the install or update it describes, the job that follows, rollback
   (confirmed when the server asks), the source policies and publisher trust, the readiness
   gates, the market's security events and the history. Without `market_manage` the page only
   reads (data-read-only); the server decides every permission again. */
QV.page(function () {
  var root = document.getElementById("market");
  var readOnly = root.dataset.readOnly === "true";
  var API = "/api/v1/admin/market";
  var PER_PAGE = 10;
  var catalogPage = 1;
  var eventsPage = 1;
  var current = null;  // the open card
  var pending = null;  // the action waiting for the confirmation

  function counter(node, name) {
    node.dataset[name] = String(Number(node.dataset[name] || "0") + 1);
  }
  function option(value, label, selected) {
    return QV.el("option", { value: value, selected: !!selected }, label);
  }
  function field(label, input) {
    return QV.el("label", null, label, input);
  }
  function select(name, id, options) {
    return QV.el("select", { name: name, id: id }, options.map(function (o) { return option(o[0], o[1], o[2]); }));
  }
  function yesNo(v) { return v ? "да" : "нет"; }
  function query(params) {
    return Object.keys(params).filter(function (k) { return params[k] !== "" && params[k] !== undefined && params[k] !== null; })
      .map(function (k) { return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]); }).join("&");
  }
  function pager(id, onPrev, onNext) {
    var info = QV.el("span", { class: "qv-muted", dataset: { role: "info" } });
    var prev = QV.el("button", { type: "button", class: "secondary", dataset: { role: "prev" }, onclick: onPrev }, "← Назад");
    var next = QV.el("button", { type: "button", class: "secondary", dataset: { role: "next" }, onclick: onNext }, "Вперёд →");
    var node = QV.el("div", { class: "qv-pager", id: id }, prev, " ", info, " ", next);
    node.update = function (p) {
      var pages = Number(p.pages) || 0;
      info.textContent = "Страница " + p.page + " из " + Math.max(pages, 1) + " · всего " + p.total;
      prev.disabled = p.page <= 1;
      next.disabled = p.page >= pages;
    };
    return node;
  }

  // ---- the confirmation ----

  var confirmText = QV.el("span", { id: "market-confirm-text" });
  var confirmBox = QV.el("div", { class: "qv-alert", id: "market-confirm", hidden: true }, confirmText, " ",
    QV.el("button", { type: "button", id: "market-confirm-yes" }, "Подтвердить"), " ",
    QV.el("button", { type: "button", id: "market-confirm-no", class: "secondary" }, "Отмена"));
  function ask(text, action) {
    pending = action;
    confirmText.textContent = text;
    confirmBox.hidden = false;
  }
  QV.$("#market-confirm-no", confirmBox).addEventListener("click", function () { pending = null; confirmBox.hidden = true; });
  QV.$("#market-confirm-yes", confirmBox).addEventListener("click", function () {
    var action = pending;
    pending = null;
    confirmBox.hidden = true;
    if (action) QV.guard(action());
  });

  // ---- catalogue ----

  var filters = QV.el("form", { class: "qv-form", id: "market-filters" },
    field("Поиск", QV.el("input", { name: "q", id: "market-q", type: "search", placeholder: "название или id" })),
    field("Канал", select("channel", "market-channel", [["stable", "stable", true], ["beta", "beta"]])),
    field("Тип", select("artifact_type", "market-type", [["", "все"], ["module", "модули"], ["plugin", "плагины"], ["core", "ядро"]])),
    field("Статус", select("install_status", "market-status", [["", "все"], ["not_installed", "не установлен"],
      ["installed", "установлен"], ["update_available", "есть обновление"], ["blocked", "заблокирован"], ["in_progress", "выполняется"]])),
    field("Совместимость", select("compatibility", "market-compat", [["", "любая"], ["compatible", "совместимые"], ["blocked", "несовместимые"]])),
    field("Издатель", QV.el("input", { name: "publisher", id: "market-publisher" })),
    field("Модель оплаты", QV.el("input", { name: "pricing_model", id: "market-pricing" })),
    QV.el("button", { type: "submit", id: "market-search" }, "Найти"));
  var catalogInfo = QV.el("p", { class: "qv-muted", id: "market-catalog-info" });
  var catalog = QV.el("div", { id: "market-catalog" });
  var catalogPager = pager("market-catalog-pager",
    function () { catalogPage = Math.max(1, catalogPage - 1); QV.guard(loadCatalog()); },
    function () { catalogPage += 1; QV.guard(loadCatalog()); });

  function available(c) { return c.target_version || c.latest_version || ""; }

  function loadCatalog() {
    var f = QV.formValues(filters);
    f.page = catalogPage;
    f.per_page = PER_PAGE;
    return QV.api("GET", API + "/catalog?" + query(f)).then(function (d) {
      var p = d.pagination || { page: catalogPage, pages: 0, total: 0 };
      catalogInfo.textContent = "Реестр: " + QV.show(d.registry_url) + " · канал " + QV.show(d.channel) +
        " · версия ядра " + QV.show(d.current_core_version);
      QV.fill(catalog, QV.table([
        { label: "Название", value: function (c) { return c.title; } },
        { label: "ID", key: "artifact_id" },
        { label: "Тип", key: "artifact_type" },
        { label: "Издатель", value: function (c) {
          var pub = c.publisher || {};
          return (c.publisher_id || "—") + (pub.trust_profile ? " (" + pub.trust_profile + ")" : "");
        } },
        { label: "Установлено", key: "installed_version" },
        { label: "Доступно", value: available },
        { label: "Статус", value: function (c) { return QV.el("span", { dataset: { field: "install_status" } }, c.install_status); } },
        { label: "Безопасность", key: "security_status" },
        { label: "", value: function (c) {
          return QV.el("button", { type: "button", class: "secondary market-open", dataset: { id: c.artifact_id },
            onclick: function () { QV.guard(openCard(c.artifact_id)); } }, "Открыть");
        } }
      ], d.items || [], { id: "market-catalog-table", empty: "Ничего не найдено",
        rowAttrs: function (c) { return { dataset: { artifactId: c.artifact_id, artifactType: c.artifact_type, status: c.install_status } }; } }));
      catalogPager.update(p);
      catalog.dataset.query = f.q || "";
      counter(catalog, "loads");
    });
  }
  filters.addEventListener("submit", function (ev) {
    ev.preventDefault();
    catalogPage = 1;
    QV.guard(loadCatalog());
  });

  // ---- one card ----

  var card = QV.el("div", { id: "market-card", hidden: true });
  var report = QV.el("div", { id: "market-report" });
  var job = QV.el("div", { id: "market-job" });

  function row(label, value, name) {
    return QV.el("tr", { dataset: { field: name } }, QV.el("th", { text: label }), QV.el("td", null, QV.show(value)));
  }

  function openCard(id) {
    var channel = QV.$("#market-channel").value;
    return QV.api("GET", API + "/catalog/" + encodeURIComponent(id) + "?" + query({ channel: channel })).then(function (d) {
      current = d.item;
      renderCard(current);
      return loadPublisher(current.publisher_id);
    });
  }

  function renderCard(c) {
    var compat = c.compatibility || {};
    var source = c.source || {};
    var policy = c.policy || {};
    var operation = c.install_status === "update_available" ? "update" : "install";
    var parts = [
      QV.el("h3", { id: "market-card-title" }, c.title),
      QV.el("p", { class: "qv-muted", id: "market-card-description" }, c.description || ""),
      QV.el("table", { class: "qv-table", id: "market-card-fields" }, QV.el("tbody", null, [
        row("ID", c.artifact_id, "artifact_id"),
        row("Тип", c.artifact_type, "artifact_type"),
        row("Издатель", c.publisher_id, "publisher_id"),
        row("Модель оплаты", c.pricing_model, "pricing_model"),
        row("Установленная версия", c.installed_version, "installed_version"),
        row("Последняя версия", c.latest_version, "latest_version"),
        row("Версия для установки", c.target_version, "target_version"),
        row("Статус", c.install_status, "install_status"),
        row("Совместима", yesNo(compat.is_compatible) + (compat.block_reason ? " (" + compat.block_reason + ")" : ""), "compatibility"),
        row("Источник", (source.host || "—") + " · " + QV.show(source.source_type), "source"),
        row("Безопасность", c.security_status, "security_status"),
        row("Политика", QV.show(policy.reason) + (policy.requires_explicit_confirm ? " · нужно подтверждение" : ""), "policy"),
        row("Изменения", c.changelog, "changelog")]))
    ];
    parts.push(QV.el("div", { id: "market-publisher" }));
    if (!readOnly && (c.artifact_type === "module" || c.artifact_type === "plugin")) {
      var version = QV.el("input", { name: "version", id: "market-version", value: available(c) });
      var confirm = QV.el("input", { type: "checkbox", name: "confirm_third_party", id: "market-confirm-third-party" });
      parts.push(QV.el("form", { class: "qv-form", id: "market-operation-form", onsubmit: function (ev) { ev.preventDefault(); } },
        field("Версия", version),
        policy.requires_explicit_confirm ? field("Подтверждаю установку third-party", confirm) : null,
        QV.el("button", { type: "button", id: "market-dry-run", class: "secondary",
          onclick: function () { QV.guard(dryRun(c, version.value)); } }, "Проверить (dry run)"),
        QV.el("button", { type: "button", id: "market-install", dataset: { operation: operation },
          onclick: function () { QV.guard(install(c, operation, version.value, confirm.checked)); } },
          operation === "update" ? "Обновить" : "Установить")));
    }
    QV.fill(card, parts);
    card.dataset.artifactId = c.artifact_id;
    card.hidden = false;
    QV.clear(report);
    delete report.dataset.state;
    counter(card, "loads");
  }

  function loadPublisher(id) {
    var box = QV.$("#market-publisher", card);
    if (!id) return Promise.resolve();
    return QV.api("GET", API + "/publishers/" + encodeURIComponent(id)).then(function (d) {
      var p = d.publisher || {};
      var parts = [QV.el("p", { id: "market-publisher-trust", dataset: { trust: p.trust_profile } },
        "Доверие издателю " + p.publisher_id + ": " + p.trust_profile +
        (p.last_checked_at ? " (изменено " + p.last_checked_at + ")" : ""))];
      if (!readOnly) {
        var trust = select("trust_profile", "market-trust", ["trusted", "verified", "unverified", "blocked"].map(function (t) {
          return [t, t, t === p.trust_profile];
        }));
        parts.push(QV.el("form", { class: "qv-form", id: "market-trust-form", onsubmit: function (ev) {
          ev.preventDefault();
          QV.guard(QV.api("PUT", API + "/publishers/" + encodeURIComponent(id) + "/trust-profile", { trust_profile: trust.value })
            .then(function () { QV.showOk("Доверие издателю сохранено"); return loadPublisher(id); }));
        } }, field("Уровень доверия", trust), QV.el("button", { type: "submit", id: "market-trust-save" }, "Сохранить")));
      }
      QV.fill(box, parts);
    });
  }

  // ---- dry run, install, update ----

  function renderReport(r, refusal) {
    var parts = [];
    if (refusal) {
      parts.push(QV.el("p", { id: "market-report-error", class: "qv-status-error" }, refusal.error +
        (refusal.block_reason ? ": " + (typeof refusal.block_reason === "string" ? refusal.block_reason : JSON.stringify(refusal.block_reason)) : "")));
    }
    if (r) {
      var dep = r.dependency_check || {};
      var sec = r.security_check || {};
      var impact = r.restart_impact || {};
      var compat = r.compatibility || {};
      parts.push(QV.el("h3", null, "Отчёт dry run: " + r.artifact_id + " " + r.target_version));
      parts.push(QV.el("table", { class: "qv-table", id: "market-report-fields" }, QV.el("tbody", null, [
        row("Источник", (r.source_host || "—") + " · " + QV.show(r.source_type), "source"),
        row("Доверие издателю", r.publisher_trust, "publisher_trust"),
        row("Зависимости", (r.dependencies || []).map(function (x) { return typeof x === "string" ? x : JSON.stringify(x); }).join(", ") || "нет", "dependencies"),
        row("Проверка зависимостей", dep.ok ? "пройдена" : "не пройдена: " + (dep.missing || []).concat(dep.invalid_versions || []).join(", "), "dependency_check"),
        row("Проверка безопасности", sec.ok ? "пройдена" : "не пройдена: " + QV.show(sec.error), "security_check"),
        row("Совместимость", yesNo(compat.is_compatible) + (compat.block_reason ? " (" + compat.block_reason + ")" : ""), "compatibility"),
        row("Влияние", QV.show(impact.level) + " · " + QV.show(impact.message), "restart_impact"),
        row("Нужно подтверждение", yesNo(r.requires_explicit_confirm), "requires_explicit_confirm")])));
      parts.push(QV.el("ul", { id: "market-report-notes" }, (r.notes || []).map(function (n) { return QV.el("li", null, n); })));
    }
    QV.fill(report, parts);
    report.dataset.state = refusal ? "refused" : "ok";
    counter(report, "results");
  }

  function refusalOf(e) {
    var b = e && e.body && typeof e.body === "object" ? e.body : {};
    return { error: e.message, block_reason: b.block_reason, report: b.dry_run_report };
  }

  function dryRun(c, version) {
    return QV.api("POST", API + "/dry-run", { artifact_id: c.artifact_id, artifact_type: c.artifact_type, version: version })
      .then(function (d) { renderReport(d.dry_run_report, null); }, function (e) {
        if (!(e instanceof QV.ApiError) || e.status === 401) throw e;
        renderReport(null, refusalOf(e));
      });
  }

  function install(c, operation, version, confirmed) {
    var body = { artifact_id: c.artifact_id, artifact_type: c.artifact_type, version: version, confirm_third_party: !!confirmed };
    return QV.api("POST", API + "/" + operation, body).then(function (d) {
      renderReport(d.dry_run_report, null);
      QV.showOk(operation === "update" ? "Обновление поставлено в очередь" : "Установка поставлена в очередь");
      return followJob(d.job);
    }, function (e) {
      if (!(e instanceof QV.ApiError) || e.status === 401) throw e;
      var r = refusalOf(e);
      renderReport(r.report || null, r);
    });
  }

  // ---- the job of an operation, followed until it ends ----

  function renderJob(j) {
    QV.fill(job, QV.el("table", { class: "qv-table", id: "market-job-fields" }, QV.el("tbody", null, [
      row("Задача", j.id, "id"),
      row("Операция", j.operation + " " + j.artifact_type + " " + j.artifact_id + " " + j.target_version, "operation"),
      row("Статус", j.status, "status"),
      row("Прогресс", (j.progress_percent || 0) + "%", "progress"),
      row("Сообщение", j.message, "message"),
      row("Ошибка", j.error, "error")])));
    job.dataset.jobId = j.id;
    job.dataset.status = j.status;
  }

  function finished(j) { return j.status === "completed" || j.status === "failed"; }

  function followJob(j) {
    renderJob(j);
    if (finished(j)) return Promise.all([loadCatalog(), loadHistory(), loadEvents()]);
    return new Promise(function (resolve) { setTimeout(resolve, 1000); }).then(function () {
      if (job.dataset.jobId !== j.id) return null;  // another job took the view
      return QV.api("GET", API + "/jobs/" + encodeURIComponent(j.id)).then(function (d) { return followJob(d.job); });
    });
  }

  // ---- rollback ----

  var rollbackForm = QV.el("form", { class: "qv-form", id: "market-rollback-form" },
    field("ID артефакта", QV.el("input", { name: "artifact_id", id: "market-rollback-id", required: true })),
    field("Тип", select("artifact_type", "market-rollback-type", [["module", "модуль", true], ["plugin", "плагин"], ["core", "ядро"]])),
    field("Версия", QV.el("input", { name: "target_version", id: "market-rollback-version", required: true })),
    field("Обоснование", QV.el("input", { name: "reason", id: "market-rollback-reason" })),
    QV.el("button", { type: "submit", id: "market-rollback-submit" }, "Откатить"));
  var rollbackResult = QV.el("div", { id: "market-rollback-result" });

  function rollback(body) {
    return QV.api("POST", API + "/rollback", body).then(function (d) {
      QV.fill(rollbackResult, QV.el("p", { class: "qv-status-ok" }, "Откат поставлен в очередь: " + d.job.id));
      return followJob(d.job);
    }, function (e) {
      if (!(e instanceof QV.ApiError) || e.status === 401) throw e;
      var b = e.body || {};
      if (!body.confirm_rollback && b.block_reason === "Передайте confirm_rollback=true") {
        ask("Откатить " + body.artifact_type + " " + body.artifact_id + " к версии " + body.target_version + "?", function () {
          return rollback(Object.assign({}, body, { confirm_rollback: true }));
        });
        return;
      }
      QV.fill(rollbackResult, QV.el("p", { class: "qv-status-error", id: "market-rollback-error" },
        e.message + (b.block_reason ? ": " + b.block_reason : "")));
    });
  }
  rollbackForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(rollbackForm);
    v.confirm_rollback = false;
    QV.clear(rollbackResult);
    QV.guard(rollback(v));
  });

  // ---- source policies ----

  var policies = QV.el("div", { id: "market-policies" });
  var policyForm = QV.el("form", { class: "qv-form", id: "market-policy-form" },
    field("Хост (URL)", QV.el("input", { name: "host", id: "market-policy-host", placeholder: "https://mirror.example:8443" })),
    field("Тип", select("artifact_type", "market-policy-type", [["module", "модули", true], ["plugin", "плагины"], ["any", "любой"]])),
    field("Действие", select("action", "market-policy-action", [["allow", "разрешить", true], ["deny", "запретить"]])),
    field("Включено", QV.el("input", { type: "checkbox", name: "enabled", id: "market-policy-enabled", checked: true })),
    QV.el("button", { type: "submit", id: "market-policy-add" }, "Сохранить правило"));

  function savePolicy(body) {
    return QV.api("POST", API + "/source-policies", body).then(function (d) {
      QV.showOk("Правило для " + d.policy.host + " сохранено");
      return loadPolicies();
    });
  }
  policyForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    QV.guard(savePolicy(QV.formValues(policyForm)));
  });

  function loadPolicies() {
    var columns = [
      { label: "Хост", key: "host" },
      { label: "Тип", key: "artifact_type" },
      { label: "Действие", key: "action" },
      { label: "Включено", value: function (p) { return yesNo(p.enabled); } },
      { label: "Изменено", key: "updated_at" }];
    if (!readOnly) columns.push({ label: "", value: function (p) {
      return QV.el("button", { type: "button", class: "secondary market-policy-toggle", onclick: function () {
        QV.guard(savePolicy({ host: "//" + p.host, artifact_type: p.artifact_type, action: p.action, enabled: !p.enabled }));
      } }, p.enabled ? "Выключить" : "Включить");
    } });
    return QV.api("GET", API + "/source-policies").then(function (d) {
      QV.fill(policies, QV.table(columns, d.items || [], { id: "market-policies-table", empty: "Правил нет",
        rowAttrs: function (p) { return { dataset: { host: p.host, artifactType: p.artifact_type, action: p.action, enabled: String(!!p.enabled) } }; } }));
      counter(policies, "loads");
    });
  }

  // ---- readiness ----

  var readiness = QV.el("div", { id: "market-readiness" });
  function loadReadiness() {
    return QV.api("GET", API + "/readiness").then(function (d) {
      QV.fill(readiness, [
        QV.el("p", { id: "market-readiness-summary", class: d.production_ready ? "qv-status-ok" : "qv-status-error" },
          (d.production_ready ? "Готово к production" : "Не готово к production") + " · режим " + QV.show(d.execution_mode)),
        QV.table([
          { label: "Проверка", key: "id" },
          { label: "Результат", value: function (g) { return QV.el("span", { class: g.ok ? "qv-status-ok" : "qv-status-error" }, g.ok ? "ok" : "ошибка"); } },
          { label: "Сообщение", key: "message" },
          { label: "Подробности", key: "details" }
        ], d.gates || [], { id: "market-readiness-table", rowAttrs: function (g) { return { dataset: { gate: g.id, ok: String(!!g.ok) } }; } })]);
      counter(readiness, "loads");
    }).catch(function (e) {
      QV.fill(readiness, QV.el("p", { class: "qv-status-error" }, e.message));
      counter(readiness, "loads");
    });
  }

  // ---- security events ----

  var events = QV.el("div", { id: "market-events" });
  var eventsResult = select("result", "market-events-result", [["", "все"], ["allowed", "разрешено"], ["blocked", "заблокировано"]]);
  eventsResult.addEventListener("change", function () { eventsPage = 1; QV.guard(loadEvents()); });
  var eventsPager = pager("market-events-pager",
    function () { eventsPage = Math.max(1, eventsPage - 1); QV.guard(loadEvents()); },
    function () { eventsPage += 1; QV.guard(loadEvents()); });

  function loadEvents() {
    return QV.api("GET", API + "/security-events?" + query({ page: eventsPage, per_page: PER_PAGE, result: eventsResult.value }))
      .then(function (d) {
        QV.fill(events, QV.table([
          { label: "Время", key: "created_at" },
          { label: "Действие", key: "action" },
          { label: "Результат", key: "result" },
          { label: "Пользователь", key: "username" },
          { label: "Артефакт", key: "artifact_id" },
          { label: "Причина", key: "details" }
        ], d.items || [], { id: "market-events-table", empty: "Событий нет",
          rowAttrs: function (e) { return { dataset: { action: e.action, result: e.result, artifactId: e.artifact_id || "" } }; } }));
        eventsPager.update(d.pagination || { page: eventsPage, pages: 0, total: 0 });
        counter(events, "loads");
      });
  }

  // ---- history ----

  var history = QV.el("div", { id: "market-history" });
  function loadHistory() {
    return QV.api("GET", API + "/history?limit=20").then(function (d) {
      QV.fill(history, [
        QV.el("h3", null, "Задачи"),
        QV.table([
          { label: "Задача", key: "id" },
          { label: "Операция", key: "operation" },
          { label: "Артефакт", value: function (j) { return j.artifact_type + " " + j.artifact_id; } },
          { label: "Версия", key: "target_version" },
          { label: "Статус", key: "status" },
          { label: "Создана", key: "created_at" }
        ], d.jobs || [], { id: "market-jobs-table", empty: "Задач нет",
          rowAttrs: function (j) { return { dataset: { jobId: j.id, status: j.status, artifactId: j.artifact_id } }; } }),
        QV.el("h3", null, "Откаты"),
        QV.table([
          { label: "Артефакт", value: function (r) { return r.artifact_type + " " + r.artifact_id; } },
          { label: "С версии", key: "from_version" },
          { label: "На версию", key: "to_version" },
          { label: "Обоснование", key: "reason" },
          { label: "Когда", key: "created_at" }
        ], d.rollbacks || [], { id: "market-rollbacks-table", empty: "Откатов нет" })]);
      counter(history, "loads");
    });
  }

  QV.fill(root, [
    confirmBox,
    readOnly ? QV.el("p", { class: "qv-banner warning", id: "market-read-only" }, "Только просмотр: установка и изменение политик недоступны.") : null,
    QV.el("h2", null, "Каталог"), filters, catalogInfo, catalog, catalogPager,
    card, report, job,
    QV.el("h2", null, "История"), history,
    readOnly ? null : [QV.el("h2", null, "Откат"), rollbackForm, rollbackResult],
    QV.el("h2", null, "Политики источников"), policies, readOnly ? null : policyForm,
    QV.el("h2", null, "Готовность"), readiness,
    QV.el("h2", null, "События безопасности"), field("Результат", eventsResult), events, eventsPager]);

  // The readiness probes the registry: it fills in on its own, the page does not wait for it.
  loadReadiness();
  return Promise.all([loadCatalog(), loadPolicies(), loadHistory(), loadEvents().catch(function (e) {
    QV.fill(events, QV.el("p", { class: "qv-muted" }, e.message));
  })]);
});
