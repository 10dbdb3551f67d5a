/* Performance: the current figures against their targets, and load tests (latency, rate,
   connections) run by the server against an allowed target, followed until they end. */
QV.page(function () {
  var root = document.getElementById("performance");
  function field(label, input) { return QV.el("label", null, label, input); }
  var current = QV.el("div", { id: "performance-current" });
  var form = QV.el("form", { class: "qv-form", id: "benchmark-form" },
    field("URL", QV.el("input", { name: "url", type: "url", required: true, placeholder: "http://127.0.0.1:8080/health" })),
    field("Тест", QV.el("select", { name: "test_type", id: "benchmark-type" },
      [["latency", "Задержка"], ["rps", "RPS"], ["concurrent", "Соединения"], ["all", "Все"]].map(function (t) {
        return QV.el("option", { value: t[0] }, t[1]);
      }))),
    field("Запросов (задержка)", QV.el("input", { name: "num_requests", type: "number", min: "1", value: "100" })),
    field("RPS", QV.el("input", { name: "target_rps", type: "number", min: "1", value: "100" })),
    field("Длительность, с", QV.el("input", { name: "duration_seconds", type: "number", min: "1", value: "5" })),
    field("Соединений", QV.el("input", { name: "max_connections", type: "number", min: "1", value: "10" })),
    QV.el("button", { type: "submit", id: "benchmark-run" }, "Запустить"));
  var result = QV.el("div", { id: "benchmark-result" });
  var runs = QV.el("div", { id: "benchmarks" });
  QV.fill(root, [QV.el("h2", null, "Текущие показатели"), current, QV.el("h2", null, "Нагрузочный тест"), form,
    result, QV.el("h2", null, "Запуски"), runs]);

  function pairs(obj, id) {
    var keys = Object.keys(obj || {});
    return QV.table([{ label: "Показатель", value: function (k) { return k; } },
      { label: "Значение", value: function (k) { return obj[k]; } }], keys,
      { id: id, rowAttrs: function (k) { return { dataset: { field: k } }; } });
  }

  function loadCurrent() {
    return QV.api("GET", "/api/v1/admin/performance/current").then(function (d) {
      var v = d.validation || {};
      QV.fill(current, [
        d.warning ? QV.el("p", { class: "qv-banner warning" }, d.warning) : null,
        pairs(d.metrics, "performance-metrics"),
        QV.table([{ label: "Цель", value: function (k) { return k; } },
          { label: "Требование", value: function (k) { return v[k].target; } },
          { label: "Факт", value: function (k) { return v[k].actual; } },
          { label: "Статус", value: function (k) { return v[k].status; } }],
          Object.keys(v).filter(function (k) { return v[k] && typeof v[k] === "object"; }), { id: "performance-validation" })]);
    });
  }

  function loadRuns() {
    return QV.api("GET", "/api/v1/admin/performance/benchmark/list").then(function (d) {
      QV.fill(runs, QV.table([{ label: "ID", key: "id" }, { label: "Тест", key: "test_type" }, { label: "URL", key: "url" },
        { label: "Статус", key: "status" }], (d.benchmarks || []).slice().reverse(), { id: "benchmarks-table", empty: "Запусков нет",
        rowAttrs: function (b) { return { dataset: { benchmarkId: b.id, status: b.status } }; } }));
    });
  }

  function drawResult(id, b) {
    var r = b.result || {};
    QV.fill(result, [
      QV.el("p", null, "Тест ", QV.el("code", null, id), ": ", QV.el("span", { id: "benchmark-status" }, b.status), " — ",
        b.status_message || "", b.progress !== undefined ? " (" + b.progress + "%)" : ""),
      b.error ? QV.el("p", { class: "qv-banner danger" }, b.error) : null,
      b.status === "completed" ? pairs(r.latency && typeof r.latency === "object" ? r.latency : r, "benchmark-figures") : null]);
    result.dataset.benchmarkId = id;
    result.dataset.status = b.status;
  }

  // Polls the run until it has ended.
  function follow(id) {
    return QV.api("GET", "/api/v1/admin/performance/benchmark/" + encodeURIComponent(id)).then(function (d) {
      drawResult(id, d.benchmark || {});
      if ((d.benchmark || {}).status === "running")
        return new Promise(function (resolve) { setTimeout(resolve, 500); }).then(function () { return follow(id); });
      return Promise.all([loadRuns(), loadCurrent()]);
    });
  }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { url: v.url, test_type: v.test_type };
    ["num_requests", "target_rps", "duration_seconds", "max_connections"].forEach(function (k) {
      if (v[k] !== "") body[k] = Number(v[k]);
    });
    QV.guard(QV.api("POST", "/api/v1/admin/performance/benchmark/run", body).then(function (d) {
      QV.showOk(d.message);
      return follow(d.benchmark_id);
    }));
  });
  return Promise.all([loadCurrent(), loadRuns()]);
});
