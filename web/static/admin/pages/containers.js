/* Containers: the engine's containers come with the page; a filter narrows them by name or image.
   Each row starts, stops or restarts its container and opens its resources (with new limits),
   details or events below the table. After an action the list is read again from the API. */
QV.page(function () {
  var table = document.getElementById("containers-table");
  if (!table) return;
  var body = QV.$("tbody", table);
  var panel = document.getElementById("container-panel");
  var count = QV.el("span", { id: "containers-count" }, "0");
  var input = QV.el("input", { id: "containers-filter", type: "search", placeholder: "имя или образ" });
  table.parentNode.insertBefore(QV.el("p", { class: "qv-form" }, QV.el("label", null, "Фильтр ", input), " Показано: ", count), table);
  var loads = 0;

  var actions = [
    { action: "start", label: "Запустить" },
    { action: "stop", label: "Остановить" },
    { action: "restart", label: "Перезапустить" }
  ];
  var views = [
    { view: "resources", label: "Ресурсы" },
    { view: "details", label: "Детали" },
    { view: "events", label: "События" }
  ];

  function rows() { return QV.$$("tr[data-container-name]", body); }

  function applyFilter() {
    var q = input.value.trim().toLowerCase();
    var shown = 0;
    rows().forEach(function (r) {
      var hit = !q || r.textContent.toLowerCase().indexOf(q) >= 0;
      r.hidden = !hit;
      if (hit) shown++;
    });
    count.textContent = String(shown);
  }

  function decorate(row) {
    var cell = QV.$(".qv-container-actions", row);
    if (!cell) return;
    var id = row.dataset.containerId, name = row.dataset.containerName;
    QV.fill(cell, [
      actions.map(function (a) {
        return [QV.el("button", { type: "button", class: a.action === "stop" ? "danger" : null, dataset: { action: a.action },
          onclick: function () { QV.guard(act(id, name, a.action)); } }, a.label), " "];
      }),
      views.map(function (v) {
        return [QV.el("button", { type: "button", class: "secondary", dataset: { view: v.view },
          onclick: function () { QV.guard(open(id, name, v.view)); } }, v.label), " "];
      })
    ]);
  }

  function row(c) {
    var tr = QV.el("tr", { dataset: { containerId: c.id, containerName: c.name } },
      QV.el("td", null, QV.show(c.name)), QV.el("td", null, QV.show(c.short_id)), QV.el("td", null, QV.show(c.image)),
      QV.el("td", { class: "qv-container-status" }, QV.show(c.status)), QV.el("td", { class: "qv-container-actions" }));
    decorate(tr);
    return tr;
  }

  function settled() {
    loads++;
    table.dataset.loads = String(loads);
  }

  // The list again from the API, the filter kept.
  function reload() {
    return QV.api("GET", "/api/admin/containers/list").then(function (d) {
      var list = d.containers || [];
      QV.fill(body, list.length ? list.map(row)
        : QV.el("tr", null, QV.el("td", { colspan: 5, class: "qv-muted" }, "Контейнеров нет")));
      applyFilter();
    });
  }

  function act(id, name, action) {
    var label = actions.filter(function (a) { return a.action === action; })[0].label;
    return QV.api("POST", "/api/admin/containers/" + encodeURIComponent(id) + "/" + action, {}).then(function (r) {
      QV.showOk(r.message || (label + ": " + name + " — выполнено"));
    }, function (e) {
      QV.showError(e);
    }).then(reload).then(settled, function (e) { settled(); throw e; });
  }

  function section(title, content) {
    panel.hidden = false;
    return QV.fill(panel, [QV.el("h2", null, title), content]);
  }

  function card(label, value, id) {
    return QV.el("div", { class: "qv-card" }, QV.el("div", { class: "qv-card-label" }, label),
      QV.el("div", { class: "qv-card-value", id: id }, QV.show(value)));
  }

  function showResources(id, name) {
    return QV.api("GET", "/api/v1/admin/containers/" + encodeURIComponent(id) + "/resources").then(function (d) {
      var r = d.resources || {}, cpu = r.cpu || {}, mem = r.memory || {}, net = r.network || {}, disk = r.disk || {};
      var form = QV.el("form", { class: "qv-form", id: "container-limits" },
        ["cpu_quota", "cpu_period", "memory", "memory_swap"].map(function (k) {
          return QV.el("label", null, k, QV.el("input", { name: k, type: "number", min: "0", step: "1" }));
        }),
        QV.el("button", { type: "submit", id: "container-limits-save" }, "Изменить лимиты"));
      form.addEventListener("submit", function (ev) {
        ev.preventDefault();
        var v = QV.formValues(form), limits = {};
        Object.keys(v).forEach(function (k) { if (v[k] !== "") limits[k] = Number(v[k]); });
        QV.guard(QV.api("PUT", "/api/v1/admin/containers/" + encodeURIComponent(id) + "/resources", limits).then(function (res) {
          QV.showOk(res.message || "Ресурсы обновлены");
          return showResources(id, name);
        }));
      });
      section("Ресурсы: " + name, [
        QV.el("div", { class: "qv-cards" },
          card("CPU, %", cpu.usage_percent, "res-cpu"),
          card("Память, байт", mem.usage, "res-memory"),
          card("Лимит памяти, байт", mem.limit, "res-memory-limit"),
          card("Память, %", mem.usage_percent, "res-memory-percent"),
          card("Сеть rx / tx, байт", QV.show(net.rx_bytes) + " / " + QV.show(net.tx_bytes), "res-network"),
          card("Диск чтение / запись, байт", QV.show(disk.read_bytes) + " / " + QV.show(disk.write_bytes), "res-disk")),
        QV.el("p", { class: "qv-muted" }, "CPU quota ", QV.show(cpu.quota), ", period ", QV.show(cpu.period),
          ", swap ", QV.show(mem.swap)),
        form
      ]);
    });
  }

  function showDetails(id, name) {
    return QV.api("GET", "/api/v1/admin/containers/" + encodeURIComponent(id) + "/details").then(function (d) {
      var c = d.container || {};
      var keys = ["id", "name", "status", "image", "image_id", "created", "started_at", "finished_at", "working_dir",
        "command", "entrypoint", "env", "labels", "ports", "network", "mounts", "host_config"];
      section("Детали: " + name, QV.el("table", { class: "qv-table", id: "container-details" }, QV.el("tbody", null,
        keys.map(function (k) {
          var v = c[k];
          return QV.el("tr", { dataset: { key: k } }, QV.el("th", null, k),
            QV.el("td", null, v !== null && typeof v === "object" ? QV.el("pre", { class: "qv-pre" }, JSON.stringify(v, null, 2)) : QV.show(v)));
        }))));
    });
  }

  function showEvents(id, name) {
    section("События: " + name, QV.el("p", { class: "qv-muted" }, "Загрузка…"));
    return QV.api("GET", "/api/v1/admin/containers/" + encodeURIComponent(id) + "/events").then(function (d) {
      section("События: " + name, QV.table([
        { label: "Время", value: function (e) { return e.time ? new Date(e.time * 1000).toISOString() : e.time; } },
        { label: "Тип", key: "type" },
        { label: "Действие", key: "action" },
        { label: "Статус", key: "status" }
      ], d.events || [], { id: "container-events", empty: "Событий нет" }));
    });
  }

  function open(id, name, view) {
    panel.dataset.view = "";
    var shown = view === "resources" ? showResources(id, name) : view === "details" ? showDetails(id, name) : showEvents(id, name);
    return shown.then(function () {
      panel.dataset.containerId = id;
      panel.dataset.view = view;
    }, function (e) {
      section(views.filter(function (v) { return v.view === view; })[0].label + ": " + name,
        QV.el("p", { class: "qv-status-error", id: "container-panel-error" }, e && e.message ? e.message : String(e)));
      panel.dataset.containerId = id;
      panel.dataset.view = view;
      throw e;
    });
  }

  rows().forEach(decorate);
  input.addEventListener("input", applyFilter);
  applyFilter();
});
