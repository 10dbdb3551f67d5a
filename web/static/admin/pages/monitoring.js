/* Monitoring: one screen over a chosen time range: request and resource figures, active
   alerts, the series' history, the error-level log entries, and CSV downloads of both. */
QV.page(function () {
  var root = document.getElementById("monitoring");
  var ranges = [["900", "15 минут"], ["3600", "1 час"], ["21600", "6 часов"], ["86400", "24 часа"]];
  var form = QV.el("form", { class: "qv-form", id: "monitoring-filter" },
    QV.el("label", null, "Период", QV.el("select", { name: "range", id: "monitoring-range" },
      ranges.map(function (r) { return QV.el("option", { value: r[0], selected: r[0] === "3600" }, r[1]); }))),
    QV.el("button", { type: "submit", id: "monitoring-apply" }, "Обновить"));
  var cards = QV.el("div", { class: "qv-cards", id: "monitoring-cards" });
  var downloads = QV.el("p", { id: "monitoring-downloads" });
  var series = QV.el("div", { id: "monitoring-series" });
  var errors = QV.el("div", { id: "monitoring-errors" });
  QV.fill(root, [form, cards, downloads, QV.el("h2", null, "Серии метрик"), series,
    QV.el("h2", null, "Ошибки в логах"), errors]);

  function card(label, value, key) {
    return QV.el("div", { class: "qv-card", dataset: { metric: key } },
      QV.el("div", { class: "qv-card-label" }, label), QV.el("div", { class: "qv-card-value" }, QV.show(value)));
  }

  function load() {
    var seconds = Number(QV.$("#monitoring-range").value) || 3600;
    var end = Math.floor(Date.now() / 1000), start = end - seconds;
    var window_ = "start_time=" + start + "&end_time=" + end;
    var logWindow = "level=error&start_time=" + encodeURIComponent(new Date(start * 1000).toISOString()) +
      "&end_time=" + encodeURIComponent(new Date(end * 1000).toISOString());
    QV.fill(downloads, [
      QV.el("a", { href: "/api/admin/metrics/export?format=csv&" + window_, download: "", id: "monitoring-metrics-csv",
        class: "qv-download" }, "Метрики CSV"), " ",
      QV.el("a", { href: "/api/v1/admin/logs/export?format=csv&" + logWindow, download: "", id: "monitoring-logs-csv",
        class: "qv-download" }, "Ошибки CSV")]);
    return Promise.all([
      QV.api("GET", "/api/v1/admin/monitoring/metrics/summary"),
      QV.api("GET", "/api/v1/admin/monitoring/alerts"),
      QV.api("GET", "/api/v1/admin/monitoring/metrics/history?" + window_),
      QV.api("GET", "/api/v1/admin/logs?limit=50&" + logWindow)
    ]).then(function (r) {
      var m = r[0].metrics || {}, p = m.performance || {}, res = m.resources || {};
      QV.fill(cards, [
        card("Запросов", p.total_requests, "total_requests"),
        card("Ошибок", p.total_errors, "total_errors"),
        card("Активных алертов", (r[1].alerts || []).length, "active_alerts"),
        card("CPU, %", res.cpu_usage_percent, "cpu_usage_percent"),
        card("Память, %", res.memory_usage_percent, "memory_usage_percent")]);
      var h = r[2].history || {};
      var names = Object.keys(h);
      QV.fill(series, QV.table([
        { label: "Серия", value: function (n) { return n; } },
        { label: "Точек", value: function (n) { return h[n].length; } },
        { label: "Последнее", value: function (n) { var pts = h[n]; return pts.length ? pts[pts.length - 1].value : null; } }
      ], names, { id: "monitoring-series-table", empty: "Нет точек за этот период",
        rowAttrs: function (n) { return { dataset: { series: n, points: h[n].length } }; } }));
      var logs = r[3].logs || [];
      QV.fill(errors, [
        QV.el("p", { class: "qv-muted" }, "Всего: ", QV.el("span", { id: "monitoring-errors-total" }, String(r[3].total || 0))),
        QV.table([
          { label: "Время", key: "timestamp" }, { label: "Логгер", key: "logger" }, { label: "Сообщение", key: "message" }
        ], logs, { id: "monitoring-errors-table", empty: "Ошибок нет",
          rowAttrs: function (e) { return { dataset: { level: String(e.level || "").toLowerCase() } }; } })]);
      root.dataset.start = String(start);
      root.dataset.end = String(end);
      root.dataset.range = String(seconds);
    });
  }
  form.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  QV.$("#monitoring-range").addEventListener("change", function () { QV.guard(load()); });
  return load();
});
