/* Tracing: the stored traces filtered by status, service and duration; one trace's spans as a
   waterfall, with its downloads. */
QV.page(function () {
  var root = document.getElementById("tracing");
  function field(label, input) { return QV.el("label", null, label, input); }
  var filter = QV.el("form", { class: "qv-form", id: "traces-filter" },
    field("Статус", QV.el("select", { name: "status", id: "traces-status" },
      [["", "все"], ["OK", "OK"], ["ERROR", "ERROR"]].map(function (s) { return QV.el("option", { value: s[0] }, s[1]); }))),
    field("Сервис", QV.el("input", { name: "service_name" })),
    field("Мин. длительность, мс", QV.el("input", { name: "min_duration", type: "number", step: "any", min: "0" })),
    field("Макс. длительность, мс", QV.el("input", { name: "max_duration", type: "number", step: "any", min: "0" })),
    field("Записей", QV.el("input", { name: "limit", type: "number", min: "1", value: "100" })),
    QV.el("button", { type: "submit", id: "traces-apply" }, "Найти"));
  var list = QV.el("div", { id: "traces-list" });
  var details = QV.el("div", { id: "trace-details", hidden: true });
  QV.fill(root, [filter, list, details]);

  function statusOf(t) {
    return (t.spans || []).some(function (s) { return String(s.status).toLowerCase() === "error"; }) ? "error" : "ok";
  }

  function ms(v) { return v === null || v === undefined ? null : Math.round(Number(v) * 100) / 100; }

  function showTrace(id) {
    return QV.api("GET", "/api/v1/admin/traces/" + encodeURIComponent(id) + "/details").then(function (d) {
      var t = d.trace || {};
      var entries = t.waterfall_data || [];
      var total = entries.reduce(function (m, e) { return Math.max(m, Number(e.end) || 0); }, 0) || 1;
      var rows = entries.map(function (e) {
        var bar = QV.el("div", { class: "qv-waterfall-bar qv-status-" + String(e.status).toLowerCase() });
        bar.style.marginLeft = (100 * (Number(e.start) || 0) / total) + "%";
        bar.style.width = Math.max(0.5, 100 * (Number(e.duration) || 0) / total) + "%";
        bar.style.height = "0.8em";
        bar.style.background = String(e.status).toLowerCase() === "error" ? "#c0392b" : "#2e86c1";
        return QV.el("tr", { class: "qv-waterfall-row", dataset: { spanId: e.span_id, status: String(e.status).toLowerCase() } },
          QV.el("td", null, e.name), QV.el("td", null, e.service_name),
          QV.el("td", { class: "qv-waterfall-track" }, bar),
          QV.el("td", null, QV.show(ms(e.duration)) + " мс"), QV.el("td", null, e.status),
          QV.el("td", null, e.error ? String(e.error) : ""));
      });
      var head = QV.el("tr", null, ["Span", "Сервис", "Время", "Длительность", "Статус", "Ошибка"].map(function (h) {
        return QV.el("th", null, h);
      }));
      var m = t.metrics || {};
      QV.fill(details, [
        QV.el("h2", null, "Трейс ", QV.el("span", { id: "trace-id" }, t.trace_id)),
        QV.el("p", { class: "qv-muted" }, "Спанов: " + QV.show(m.total_spans) + ", ошибок: " + QV.show(m.error_count) +
          ", длительность: " + QV.show(ms((m.total_duration || 0) * 1000)) + " мс"),
        QV.el("p", null,
          QV.el("a", { href: "/api/v1/admin/traces/" + encodeURIComponent(id) + "/export?format=json", download: "" }, "Скачать JSON"), " ",
          QV.el("a", { href: "/api/v1/admin/traces/" + encodeURIComponent(id) + "/export?format=txt", download: "" }, "Скачать TXT")),
        QV.el("table", { class: "qv-table qv-waterfall", id: "trace-waterfall" }, QV.el("thead", null, head), QV.el("tbody", null, rows))
      ]);
      details.hidden = false;
      details.dataset.traceId = t.trace_id;
    });
  }

  function load() {
    var v = QV.formValues(filter);
    var q = [];
    ["status", "service_name", "min_duration", "max_duration"].forEach(function (k) {
      if (v[k]) q.push(k + "=" + encodeURIComponent(v[k]));
    });
    q.push("limit=" + (Number(v.limit) > 0 ? Number(v.limit) : 100));
    return QV.api("GET", "/api/v1/admin/traces/search?" + q.join("&")).then(function (d) {
      if (d.success === false) throw new QV.ApiError(d.error || "Ошибка при поиске трейсов", 200, d);
      QV.fill(list, [
        QV.el("p", { class: "qv-muted" }, "Найдено: ", QV.el("span", { id: "traces-total" }, String(d.total))),
        QV.table([
          { label: "Trace ID", key: "trace_id" }, { label: "Сервис", key: "service_name" },
          { label: "Начало", value: function (t) { return t.start_time ? new Date(t.start_time * 1000).toLocaleString() : null; } },
          { label: "Длительность, мс", value: function (t) { return ms(t.duration); } },
          { label: "Спанов", value: function (t) { return (t.spans || []).length; } },
          { label: "Статус", value: function (t) { return statusOf(t); } },
          { label: "", value: function (t) {
              return QV.el("button", { type: "button", class: "trace-open", dataset: { traceId: t.trace_id },
                onclick: function () { QV.guard(showTrace(t.trace_id)); } }, "Waterfall");
            } }
        ], d.traces || [], { id: "traces-table", empty: "Трейсов нет",
          rowAttrs: function (t) { return { dataset: { traceId: t.trace_id, status: statusOf(t) } }; } })]);
      list.dataset.status = v.status || "";
    });
  }
  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  QV.$("#traces-status").addEventListener("change", function () { QV.guard(load()); });
  return load();
});
