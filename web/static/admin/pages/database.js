/* The core database: what the gateway's own database is (name, engine, system status, tables)
   with a way into the studio; for administrators the core-schema check, the stored connection
   settings (passwords masked) and a connection test with them. */
QV.page(function () {
  var root = document.getElementById("database");
  var datasource = root.dataset.datasource || "core";
  var name = QV.$("#core-db-name").textContent.trim();
  var API = "/api/v1/admin/db";
  function kv(rows, id) {
    return QV.el("table", { class: "qv-table", id: id }, QV.el("tbody", null, rows.map(function (r) {
      return QV.el("tr", { dataset: { field: r[0] } }, QV.el("th", null, r[1]), QV.el("td", null, QV.show(r[2])));
    })));
  }
  function yes(v) { return v ? "да" : "нет"; }
  // Replies that say success false with status 200 are answers to show, not failures.
  function answer(e) {
    if (e && e.status === 200 && e.body && typeof e.body === "object") return e.body;
    throw e;
  }

  var facts = QV.el("div", { id: "core-db-facts" });
  var studio = QV.el("p", null, QV.el("a", { id: "core-db-studio",
    href: "/admin/db-studio?datasource_id=" + encodeURIComponent(datasource) + "&database=" + encodeURIComponent(name) },
    "Открыть в студии БД"));
  QV.append(root, [facts, studio]);

  function loadFacts() {
    if (!name) {
      QV.fill(facts, QV.el("p", { class: "qv-muted" }, "БД ядра не настроена в конфиге"));
      return Promise.resolve();
    }
    var q = "datasource_id=" + encodeURIComponent(datasource) + "&database=" + encodeURIComponent(name);
    return Promise.all([
      QV.api("GET", API + "/platform?datasource_id=" + encodeURIComponent(datasource)),
      QV.api("GET", API + "/context?" + q),
      QV.api("GET", API + "/tables?" + q)
    ]).then(function (r) {
      var p = r[0].platform, c = r[1].context, t = r[2].tables || [];
      var views = t.filter(function (x) { return x.type === "view"; }).length;
      QV.fill(facts, kv([
        ["datasource_id", "Источник данных", p.datasource_id],
        ["database_name", "База данных", p.database_name],
        ["database_type", "СУБД", p.database_type],
        ["is_system", "Системная", yes(p.is_system)],
        ["system_reason", "Причина", p.system_reason],
        ["readonly", "Изменения через студию", c.readonly ? "запрещены" : "разрешены"],
        ["tables", "Таблиц", t.length - views],
        ["views", "Представлений", views]
      ], "core-db-facts-table"));
      facts.dataset.tables = String(t.length - views);
      facts.dataset.loaded = "true";
    });
  }

  if (!QV.isAdmin()) return loadFacts();

  // ---- administrators: schema check, settings, connection test ----

  var checkResult = QV.el("div", { id: "db-check-result" });
  var settings = QV.el("div", { id: "db-settings" });
  var testResult = QV.el("div", { id: "db-test-result" });
  var stored = null;
  QV.append(root, [
    QV.el("h2", null, "Схема ядра"),
    QV.el("p", null, QV.el("button", { type: "button", id: "db-check-run" }, "Проверить схему")), checkResult,
    QV.el("h2", null, "Настройки подключения"), settings,
    QV.el("p", null, QV.el("button", { type: "button", id: "db-test-run", class: "secondary" }, "Проверить подключение")), testResult]);

  function runCheck() {
    var button = QV.$("#db-check-run");
    button.disabled = true;
    return QV.api("POST", "/api/admin/db_check").catch(answer).then(function (d) {
      var s = d.summary || {};
      QV.fill(checkResult, [
        QV.el("p", { id: "db-check-summary", class: d.success ? "qv-status-ok" : "qv-status-error" },
          (d.success ? "Схема в порядке" : (d.message || "Схема требует внимания")) +
          ": проверок " + QV.show(s.total) + ", в порядке " + QV.show(s.ok) + ", с ошибками " + QV.show(s.failed)),
        QV.table([
          { label: "Таблица", key: "table" }, { label: "Группа", key: "group" }, { label: "Назначение", key: "label" },
          { label: "Состояние", key: "msg" }
        ], d.report || [], { id: "db-check-table", empty: "Отчёта нет",
          rowAttrs: function (x) { return { dataset: { table: x.table, ok: x.ok ? "true" : "false" } }; } })]);
      checkResult.dataset.status = d.success ? "ok" : "failed";
      checkResult.dataset.runs = String(Number(checkResult.dataset.runs || 0) + 1);
    }).finally(function () { button.disabled = false; });
  }

  function loadSettings() {
    return QV.api("GET", "/api/base/db/config").then(function (cfg) {
      stored = cfg || {};
      var rows = Object.keys(stored).filter(function (k) { return typeof stored[k] !== "object" || stored[k] === null; })
        .map(function (k) { return [k, k, stored[k]]; });
      if (stored.connections && typeof stored.connections === "object")
        rows.push(["connections", "Другие источники", Object.keys(stored.connections).join(", ") || "—"]);
      QV.fill(settings, kv(rows, "db-settings-table"));
    });
  }

  // The stored settings as they were read: the server puts the masked passwords back.
  function runTest() {
    if (!stored) return Promise.resolve();
    return QV.api("POST", "/api/base/db/test", stored).catch(answer).then(function (d) {
      QV.fill(testResult, QV.el("p", { id: "db-test-message", class: d.success ? "qv-status-ok" : "qv-status-error" },
        QV.show(d.message || (d.success ? "Подключение успешно" : "Ошибка подключения"))));
      testResult.dataset.status = d.success ? "ok" : "failed";
      testResult.dataset.runs = String(Number(testResult.dataset.runs || 0) + 1);
    });
  }

  QV.$("#db-check-run").addEventListener("click", function () { QV.guard(runCheck()); });
  QV.$("#db-test-run").addEventListener("click", function () { QV.guard(runTest()); });
  return Promise.all([loadFacts(), loadSettings()]);
});
