/* Services: the configured services with their endpoints' health, filtered by name and status.
   The registry's services (discovered ones too) follow; a row there opens the service's
   operations below: restart, start, stop, scale, a new image,
   a forced health check, its containers' figures and their followed log; each result is shown as
   the API words it. */
QV.page(function () {
  var root = document.getElementById("services");
  var filter = QV.el("form", { class: "qv-form", id: "services-filter" },
    QV.el("label", null, "Поиск", QV.el("input", { name: "search" })),
    QV.el("label", null, "Статус", QV.el("select", { name: "status", id: "services-status" },
      QV.el("option", { value: "" }, "все"), QV.el("option", { value: "healthy" }, "healthy"),
      QV.el("option", { value: "unhealthy" }, "unhealthy"))),
    QV.el("button", { type: "submit" }, "Показать"));
  var list = QV.el("div", { id: "services-list" });
  // The registry's services (configured and discovered alike): what the operations act on.
  var registry = QV.el("div", { id: "registry-services" });
  var panel = QV.el("section", { class: "qv-section", id: "service-panel", hidden: true });
  QV.fill(root, [filter, list, QV.el("h2", null, "Сервисы в реестре ",
    QV.el("button", { type: "button", class: "secondary", id: "registry-reload",
      onclick: function () { QV.guard(loadRegistry()); } }, "Обновить")), registry, panel]);
  var registryLoads = 0;

  function health(s) {
    return (s.endpoints || []).map(function (e) { return (e.health && e.health.status) || "unknown"; }).join(", ");
  }

  function load() {
    var v = QV.formValues(filter);
    var q = [];
    if (v.search) q.push("search=" + encodeURIComponent(v.search));
    if (v.status) q.push("status=" + encodeURIComponent(v.status));
    return QV.api("GET", "/api/v1/admin/services/list" + (q.length ? "?" + q.join("&") : "")).then(function (d) {
      var services = d.services || {};
      var names = Object.keys(services);
      QV.fill(list, QV.table([
        { label: "Сервис", value: function (n) { return n; } },
        { label: "Адрес", value: function (n) {
            return (services[n].endpoints || []).map(function (e) { return e.host + ":" + e.port; }).join(", ");
          } },
        { label: "Состояние", value: function (n) {
            var h = health(services[n]);
            return QV.el("span", { class: "qv-status-" + h.split(",")[0] }, h);
          } },
        { label: "Окружение", value: function (n) { return (services[n].metadata || {}).environment; } }
      ], names, { id: "services-table", rowAttrs: function (n) { return { dataset: { service: n } }; } }));
      list.dataset.status = v.status || "";
    });
  }

  function loadRegistry() {
    return QV.api("GET", "/api/v1/admin/load-balancing/services").then(function (d) {
      var services = d.services || {};
      QV.fill(registry, QV.table([
        { label: "Сервис", value: function (n) { return n; } },
        { label: "Адреса", value: function (n) {
            return (services[n].endpoints || []).map(function (e) { return e.endpoint; }).join(", ");
          } },
        { label: "Действия", value: function (n) {
            return QV.el("button", { type: "button", class: "secondary", dataset: { manage: n },
              onclick: function () { ops.open(n); } }, "Управление");
          } }
      ], Object.keys(services), { id: "registry-table", empty: "Сервисов нет", rowAttrs: function (n) {
        return { dataset: { service: n, endpoints: (services[n].endpoints || []).length } };
      } }));
      registry.dataset.loads = String(++registryLoads);
    });
  }

  var ops = serviceOperations(panel);
  filter.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(load()); });
  QV.$("#services-status").addEventListener("change", function () { QV.guard(load()); });
  return Promise.all([load(), loadRegistry()]);
});

// The operations of one service, drawn into `panel`.
function serviceOperations(panel) {
  var name = null, source = null, runs = 0;
  var result = QV.el("div", { id: "service-result" });
  var log = QV.el("pre", { class: "qv-pre", id: "service-log" });
  var logState = QV.el("span", { id: "service-log-state" }, "");

  function path(op) { return "/api/v1/admin/services/" + encodeURIComponent(name) + "/" + op; }

  function ids(label, list) {
    if (!list || !list.length) return null;
    return QV.el("p", null, label, ": ", list.map(function (x) {
      return typeof x === "object" ? (x.old_container_id + " → " + x.new_container_id) : x;
    }).join(", "));
  }

  function failures(list) {
    if (!list || !list.length) return null;
    return QV.table([
      { label: "Контейнер", value: function (f) { return f.container_id || f.endpoint; } },
      { label: "Ошибка", key: "error" }
    ], list, { id: "service-failures" });
  }

  // The reply's own words: its message or error, then the containers it names.
  function show(op, r, ok) {
    r = r || {};
    QV.fill(result, [
      QV.el("p", { class: ok ? "qv-status-ok" : "qv-status-error", id: "service-result-text" },
        ok ? (r.message || "Готово") : (r.error || "Ошибка")),
      ids("Перезапущены", r.restarted_containers), ids("Запущены", r.started_containers),
      ids("Остановлены", r.stopped_containers), ids("Обновлены", r.updated_containers),
      failures(r.failed_containers)
    ]);
    result.dataset.op = op;
    result.dataset.ok = ok ? "true" : "false";
    result.dataset.runs = String(++runs);
  }

  function run(op, body) {
    result.dataset.op = "";
    QV.fill(result, QV.el("p", { class: "qv-muted" }, "Выполняется…"));
    return QV.api("POST", path(op), body || {}).then(function (r) { show(op, r, true); return r; }, function (e) {
      show(op, e.body && typeof e.body === "object" ? e.body : { error: e.message }, false);
      if (!(e.body && e.body.error)) QV.showError(e);
    });
  }

  function healthCheck() {
    return QV.api("POST", path("health-check"), {}).then(function (r) {
      QV.fill(result, QV.table([
        { label: "Адрес", key: "endpoint" },
        { label: "Здоров", value: function (x) { return x.healthy ? "да" : "нет"; } }
      ], r.results || [], { id: "service-health", empty: "Адресов нет" }));
      result.dataset.op = "health-check";
      result.dataset.ok = "true";
      result.dataset.runs = String(++runs);
    }, function (e) { show("health-check", e.body || { error: e.message }, false); });
  }

  function info() {
    return QV.api("GET", path("info")).then(function (r) {
      var i = r.info || {}, res = i.resources || {};
      QV.fill(result, [
        QV.el("p", null, "Адресов: ", QV.show(i.endpoints_count), ", здоровых: ", QV.show(i.healthy_endpoints),
          ", нездоровых: ", QV.show(i.unhealthy_endpoints), ". CPU: ", QV.show(res.total_cpu_usage),
          " %, память: ", QV.show(res.total_memory_usage), " из ", QV.show(res.total_memory_limit), " байт"),
        QV.table([
          { label: "Контейнер", key: "container_id" },
          { label: "Имя", key: "name" },
          { label: "Образ", key: "image" },
          { label: "Состояние", key: "status" },
          { label: "CPU, %", key: "cpu_usage" },
          { label: "Память, байт", key: "memory_usage" }
        ], i.containers || [], { id: "service-containers", empty: "Контейнеров нет" })
      ]);
      result.dataset.op = "info";
      result.dataset.ok = "true";
      result.dataset.runs = String(++runs);
    }, function (e) { show("info", e.body || { error: e.message }, false); });
  }

  function stopFollowing(state) {
    if (source) source.close();
    source = null;
    logState.textContent = state;
    log.dataset.following = "false";
  }

  // The followed log as server-sent events; the stream ends when the containers' logs end (the
  // browser would open it again from the last lines: it is closed instead).
  function follow() {
    stopFollowing("");
    QV.clear(log);
    log.dataset.lines = "0";
    var lines = 0;
    source = new EventSource(path("logs/stream"));
    log.dataset.following = "true";
    logState.textContent = "Поток открыт";
    source.onmessage = function (ev) {
      var e;
      try { e = JSON.parse(ev.data); } catch (x) { return; }
      var text = e.error !== undefined ? "ошибка: " + e.error : (e.container_id + ": " + e.log);
      log.appendChild(document.createTextNode(text + "\n"));
      log.dataset.lines = String(++lines);
    };
    source.onerror = function () { stopFollowing("Поток закрыт"); };
  }

  function open(service) {
    if (name !== service) stopFollowing("");
    name = service;
    var scale = QV.el("form", { class: "qv-form", id: "service-scale" },
      QV.el("label", null, "Реплик", QV.el("input", { name: "replicas", type: "number", min: "1", max: "100", value: "1" })),
      QV.el("button", { type: "submit" }, "Масштабировать"));
    scale.addEventListener("submit", function (ev) {
      ev.preventDefault();
      QV.guard(run("scale", { replicas: Number(QV.formValues(scale).replicas) }));
    });
    var update = QV.el("form", { class: "qv-form", id: "service-update" },
      QV.el("label", null, "Образ", QV.el("input", { name: "image", placeholder: "repo/name:tag" })),
      QV.el("label", null, "Загрузить образ", QV.el("input", { name: "pull_image", type: "checkbox", checked: true })),
      QV.el("button", { type: "submit" }, "Обновить версию"));
    update.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(update);
      QV.guard(run("update-version", { image: v.image, pull_image: v.pull_image }));
    });
    function button(id, label, fn, cls) {
      return [QV.el("button", { type: "button", id: id, class: cls, onclick: function () { QV.guard(fn()); } }, label), " "];
    }
    panel.hidden = false;
    panel.dataset.service = service;
    QV.fill(panel, [
      QV.el("h2", null, "Сервис ", service),
      QV.el("p", null,
        button("service-restart", "Перезапустить", function () { return run("restart"); }),
        button("service-start", "Запустить", function () { return run("start"); }),
        button("service-stop", "Остановить", function () { return run("stop"); }, "danger"),
        button("service-health", "Проверить здоровье", healthCheck, "secondary"),
        button("service-info", "Информация", info, "secondary")),
      scale, update, result,
      QV.el("h2", null, "Логи ", logState),
      QV.el("p", null,
        button("service-log-follow", "Следить за логами", function () { follow(); }, "secondary"),
        button("service-log-stop", "Остановить поток", function () { stopFollowing("Поток закрыт"); }, "secondary")),
      log
    ]);
    QV.clear(result);
  }

  window.addEventListener("pagehide", function () { stopFollowing(""); });
  return { open: open };
}
