/* Logs: the host's log entries filtered by level, text and time range, and their downloads
   (CSV, JSON, text) with the same filters. */
QV.page(function () {
  var root = document.getElementById("logs");
  function field(label, input) { return QV.el("label", null, label, input); }
  var levels = ["", "debug", "info", "warning", "error", "critical"];
  var filter = QV.el("form", { class: "qv-form", id: "logs-filter" },
    field("Уровень", QV.el("select", { name: "level", id: "logs-level" },
      levels.map(function (l) { return QV.el("option", { value: l }, l || "все"); }))),
    field("Поиск", QV.el("input", { name: "search" })),
    field("С", QV.el("input", { name: "start", type: "datetime-local", step: "1", id: "logs-start" })),
    field("По", QV.el("input", { name: "end", type: "datetime-local", step: "1", id: "logs-end" })),
    field("Записей", QV.el("input", { name: "limit", type: "number", min: "1", value: "200" })),
    QV.el("button", { type: "submit", id: "logs-apply" }, "Показать"));
  var downloads = QV.el("p", { id: "logs-downloads" });
  var list = QV.el("div", { id: "logs-list" });
  QV.fill(root, [filter, downloads, list]);

  // A datetime-local value (the browser's local time) as UTC ISO-8601; empty when unset.
  function iso(value) {
    if (!value) return "";
    var d = new Date(value);
    return isNaN(d.getTime()) ? "" : d.toISOString();
  }

  function query() {
    var v = QV.formValues(filter);
    var q = [];
    if (v.level) q.push("level=" + encodeURIComponent(v.level));
    if (v.search) q.push("search=" + encodeURIComponent(v.search));
    if (iso(v.start)) q.push("start_time=" + encodeURIComponent(iso(v.start)));
    if (iso(v.end)) q.push("end_time=" + encodeURIComponent(iso(v.end)));
    return { filters: q, limit: Number(v.limit) > 0 ? Number(v.limit) : 200 };
  }

  function drawDownloads(filters) {
    QV.fill(downloads, ["csv", "json", "txt"].map(function (f) {
      var href = "/api/v1/admin/logs/export?" + ["format=" + f].concat(filters).join("&");
      return [QV.el("a", { href: href, download: "", id: "logs-" + f, class: "qv-download" }, "Скачать " + f.toUpperCase()), " "];
    }));
  }

  function load() {
    var q = query();
    var path = "/api/v1/admin/logs?" + q.filters.concat(["limit=" + q.limit]).join("&");
    drawDownloads(q.filters);
    return QV.api("GET", path).then(function (d) {
      if (d.success === false) throw new QV.ApiError(d.error || "Ошибка при получении логов", 200, d);
      QV.fill(list, [
        QV.el("p", { class: "qv-muted" }, "Найдено: ", QV.el("span", { id: "logs-total" }, String(d.total)),
          ", показано: ", String((d.logs || []).length)),
        QV.table([
          { label: "Время", key: "timestamp" },
          { label: "Уровень", key: "level" },
          { label: "Логгер", key: "logger" },
          { label: "Сообщение", key: "message" }
        ], d.logs || [], { id: "logs-table", empty: "Записей нет",
          rowAttrs: function (e) { return { class: "qv-log-row", dataset: { level: String(e.level || "").toLowerCase() } }; } })
      ]);
      list.dataset.query = q.filters.join("&");
    });
  }
  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  return load();
});
