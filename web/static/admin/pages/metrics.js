/* Metrics: the collector's summary, the history of the chosen series over a time range and
   its CSV download with the same choice. */
QV.page(function () {
  var root = document.getElementById("metrics");
  function field(label, input) { return QV.el("label", null, label, input); }
  var summary = QV.el("div", { class: "qv-cards", id: "metrics-summary" });
  var filter = QV.el("form", { class: "qv-form", id: "metrics-filter" });
  var downloads = QV.el("p", { id: "metrics-downloads" });
  var history = QV.el("div", { id: "metrics-history" });
  QV.fill(root, [QV.el("h2", null, "Сводка"), summary, QV.el("h2", null, "История"), filter, downloads, history]);

  // A datetime-local value as Unix seconds; empty when unset.
  function unix(value) {
    if (!value) return "";
    var t = new Date(value).getTime();
    return isNaN(t) ? "" : String(Math.floor(t / 1000));
  }

  function card(label, value, key) {
    return QV.el("div", { class: "qv-card", dataset: { metric: key } },
      QV.el("div", { class: "qv-card-label" }, label), QV.el("div", { class: "qv-card-value" }, QV.show(value)));
  }

  function drawSummary(m) {
    var p = m.performance || {}, r = m.resources || {};
    QV.fill(summary, [
      card("Запросов", p.total_requests, "total_requests"),
      card("Ошибок", p.total_errors, "total_errors"),
      card("CPU, %", r.cpu_usage_percent, "cpu_usage_percent"),
      card("Память, %", r.memory_usage_percent, "memory_usage_percent"),
      card("Отправлено, байт", r.network_bytes_sent, "network_bytes_sent"),
      card("Получено, байт", r.network_bytes_recv, "network_bytes_recv")
    ]);
  }

  function drawFilter(names) {
    QV.fill(filter, [
      field("Серии", QV.el("select", { name: "series", id: "metrics-series", multiple: true, size: "6" },
        names.map(function (n) { return QV.el("option", { value: n }, n); }))),
      field("С", QV.el("input", { name: "start", type: "datetime-local", step: "1", id: "metrics-start" })),
      field("По", QV.el("input", { name: "end", type: "datetime-local", step: "1", id: "metrics-end" })),
      QV.el("button", { type: "submit", id: "metrics-apply" }, "Показать")
    ]);
  }

  function query() {
    var q = [];
    QV.$$("#metrics-series option").forEach(function (o) { if (o.selected) q.push("metrics=" + encodeURIComponent(o.value)); });
    var s = unix(QV.$("#metrics-start").value), e = unix(QV.$("#metrics-end").value);
    if (s) q.push("start_time=" + s);
    if (e) q.push("end_time=" + e);
    return q;
  }

  function stats(points) {
    var values = points.map(function (p) { return Number(p.value); }).filter(function (v) { return !isNaN(v); });
    if (!values.length) return { last: null, min: null, max: null };
    return { last: values[values.length - 1], min: Math.min.apply(null, values), max: Math.max.apply(null, values) };
  }

  function loadHistory() {
    var q = query();
    QV.fill(downloads, QV.el("a", { href: "/api/admin/metrics/export?" + ["format=csv"].concat(q).join("&"),
      download: "", id: "metrics-csv", class: "qv-download" }, "Скачать CSV"));
    return QV.api("GET", "/api/v1/admin/monitoring/metrics/history" + (q.length ? "?" + q.join("&") : "")).then(function (d) {
      var h = d.history || {};
      var names = Object.keys(h);
      QV.fill(history, QV.table([
        { label: "Серия", value: function (n) { return n; } },
        { label: "Точек", value: function (n) { return h[n].length; } },
        { label: "Последнее", value: function (n) { return stats(h[n]).last; } },
        { label: "Мин", value: function (n) { return stats(h[n]).min; } },
        { label: "Макс", value: function (n) { return stats(h[n]).max; } }
      ], names, { id: "metrics-table", empty: "Нет точек за этот период",
        rowAttrs: function (n) { return { dataset: { series: n, points: h[n].length } }; } }));
      history.dataset.query = q.join("&");
    });
  }

  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(loadHistory()); });
  return Promise.all([
    QV.api("GET", "/api/v1/admin/monitoring/metrics/summary").then(function (d) { drawSummary(d.metrics || {}); }),
    QV.api("GET", "/api/v1/admin/monitoring/metrics/available").then(function (d) { drawFilter(d.metrics || []); })
  ]).then(loadHistory);
});
