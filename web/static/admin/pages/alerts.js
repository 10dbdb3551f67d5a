/* Alerts: the active alerts, their history by severity, and a form for a threshold rule.
   Rules live in the server's memory and no route lists them, so the page shows the rules
   created from it as the server answered them. */
QV.page(function () {
  var root = document.getElementById("alerts");
  function field(label, input) { return QV.el("label", null, label, input); }
  var severities = ["info", "warning", "error", "critical"];
  var conditions = [["gt", ">"], ["gte", "≥"], ["lt", "<"], ["lte", "≤"], ["eq", "="]];
  var active = QV.el("div", { id: "alerts-active" });
  var historyFilter = QV.el("select", { id: "alerts-history-severity" },
    QV.el("option", { value: "" }, "все"), severities.map(function (s) { return QV.el("option", { value: s }, s); }));
  var history = QV.el("div", { id: "alerts-history" });
  var created = [];
  var rules = QV.el("div", { id: "alert-rules" });
  var metricList = QV.el("datalist", { id: "alert-metric-names" });
  var form = QV.el("form", { class: "qv-form", id: "alert-rule-form" },
    field("Имя", QV.el("input", { name: "name", required: true })),
    field("Метрика", QV.el("input", { name: "metric_name", list: "alert-metric-names", required: true })),
    field("Условие", QV.el("select", { name: "condition" },
      conditions.map(function (c) { return QV.el("option", { value: c[0] }, c[1] + " (" + c[0] + ")"); }))),
    field("Порог", QV.el("input", { name: "threshold", type: "number", step: "any", value: "0" })),
    field("Важность", QV.el("select", { name: "severity" },
      severities.map(function (s) { return QV.el("option", { value: s, selected: s === "warning" }, s); }))),
    field("Описание", QV.el("input", { name: "description" })),
    field("Включено", QV.el("input", { name: "enabled", type: "checkbox", checked: true })),
    metricList,
    QV.el("button", { type: "submit", id: "alert-rule-add" }, "Создать правило"));
  QV.fill(root, [QV.el("h2", null, "Активные алерты"), active,
    QV.el("h2", null, "История"), QV.el("label", null, "Важность ", historyFilter), history,
    QV.el("h2", null, "Новое правило"), form,
    QV.el("h2", null, "Созданные правила"), rules]);

  var alertColumns = [
    { label: "Правило", key: "rule_name" }, { label: "Метрика", key: "metric_name" },
    { label: "Значение", key: "current_value" }, { label: "Порог", key: "threshold" },
    { label: "Важность", key: "severity" },
    { label: "Время", value: function (a) { return a.timestamp ? new Date(a.timestamp * 1000).toLocaleString() : null; } },
    { label: "Описание", key: "description" }];

  function drawRules() {
    QV.fill(rules, QV.table([
      { label: "Имя", key: "name" }, { label: "Метрика", key: "metric_name" }, { label: "Условие", key: "condition" },
      { label: "Порог", key: "threshold" }, { label: "Важность", key: "severity" },
      { label: "Включено", value: function (r) { return r.enabled ? "да" : "нет"; } },
      { label: "Описание", key: "description" }
    ], created, { id: "alert-rules-table", empty: "Правил, созданных на этой странице, нет",
      rowAttrs: function (r) { return { dataset: { ruleName: r.name } }; } }));
  }

  function loadHistory() {
    var s = historyFilter.value;
    return QV.api("GET", "/api/v1/admin/monitoring/alerts/history?limit=100" + (s ? "&severity=" + encodeURIComponent(s) : ""))
      .then(function (d) {
        QV.fill(history, QV.table(alertColumns.concat([{ label: "Решён", value: function (a) { return a.resolved ? "да" : "нет"; } }]),
          d.alerts || [], { id: "alerts-history-table", empty: "История пуста" }));
        history.dataset.severity = s;
      });
  }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { name: v.name, metric_name: v.metric_name, condition: v.condition, threshold: v.threshold,
      severity: v.severity, enabled: v.enabled };
    if (v.description) body.description = v.description;
    QV.guard(QV.api("POST", "/api/v1/admin/monitoring/alerts/rules", body).then(function (d) {
      var rule = d.rule;
      created = created.filter(function (r) { return r.name !== rule.name; }).concat([rule]);
      drawRules();
      QV.showOk("Правило «" + rule.name + "» создано");
    }));
  });
  historyFilter.addEventListener("change", function () { QV.guard(loadHistory()); });
  drawRules();
  return Promise.all([
    QV.api("GET", "/api/v1/admin/monitoring/alerts").then(function (d) {
      QV.fill(active, QV.table(alertColumns, d.alerts || [], { id: "alerts-active-table", empty: "Активных алертов нет" }));
    }),
    loadHistory(),
    QV.api("GET", "/api/v1/admin/monitoring/metrics/available").then(function (d) {
      QV.fill(metricList, (d.metrics || []).map(function (n) { return QV.el("option", { value: n }); }));
    })
  ]);
});
