/* Routing: the rules that send /api/module/<module>/... to a service, a form to add one and
   the static services a rule may name. */
QV.page(function () {
  var root = document.getElementById("routing");

  function field(label, input) { return QV.el("label", null, label, input); }

  function ruleTable(rules) {
    return QV.table([
      { label: "Модуль", key: "module" },
      { label: "Сервис", key: "service" },
      { label: "Приоритет", key: "priority" },
      { label: "Методы", value: function (r) { return (r.methods || []).join(", ") || "все"; } },
      { label: "Префикс пути", key: "path_prefix" },
      { label: "", value: function (r) {
          return QV.el("button", { type: "button", class: "danger", dataset: { ruleId: r.id }, onclick: function () {
            QV.guard(QV.api("DELETE", "/api/v1/admin/routing/rules/" + encodeURIComponent(r.id)).then(function (d) {
              QV.showOk(d.message);
              return load();
            }));
          } }, "Удалить");
        } }
    ], rules, { id: "rules-table", rowAttrs: function (r) { return { dataset: { ruleId: r.id, module: r.module || "" } }; } });
  }

  function addForm(services) {
    var form = QV.el("form", { class: "qv-form", id: "rule-form" },
      field("Модуль", QV.el("input", { name: "module", required: true })),
      field("Сервис", QV.el("select", { name: "service" }, services.map(function (n) { return QV.el("option", { value: n }, n); }))),
      field("Приоритет", QV.el("input", { name: "priority", type: "number", value: "0" })),
      field("Префикс пути", QV.el("input", { name: "path_prefix" })),
      QV.el("button", { type: "submit", id: "rule-add" }, "Добавить правило"));
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var v = QV.formValues(form);
      var rule = { module: v.module, service: v.service, priority: Number(v.priority) || 0 };
      if (v.path_prefix) rule.path_prefix = v.path_prefix;
      QV.guard(QV.api("POST", "/api/v1/admin/routing/rules", rule).then(function (d) {
        QV.showOk(d.message);
        return load();
      }));
    });
    return form;
  }

  function load() {
    return Promise.all([
      QV.api("GET", "/api/v1/admin/routing/rules"),
      QV.api("GET", "/api/v1/admin/routing/static-services")
    ]).then(function (r) {
      var services = r[1].static_services || {};
      var names = Object.keys(services);
      QV.fill(root, [
        QV.el("h2", null, "Правила"), ruleTable(r[0].rules || []),
        QV.el("h2", null, "Новое правило"), addForm(names),
        QV.el("h2", null, "Статические сервисы"),
        QV.table([
          { label: "Имя", value: function (n) { return n; } },
          { label: "Хост", value: function (n) { return services[n].host; } },
          { label: "Порт", value: function (n) { return services[n].port; } }
        ], names, { id: "static-services-table" })
      ]);
      root.dataset.loaded = String(Date.now());
    });
  }
  return load();
});
