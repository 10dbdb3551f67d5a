/* Settings: the sections other parts add (rendered by the server) and the general settings
   kept in the configuration file; only the changed fields are sent, and they take effect at
   the next start. */
QV.page(function () {
  var root = document.getElementById("settings");
  function field(label, input) { return QV.el("label", null, label, input); }
  var levels = ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"];
  var form = QV.el("form", { class: "qv-form", id: "base-settings-form" },
    field("Название приложения", QV.el("input", { name: "app_name" })),
    field("Порт", QV.el("input", { name: "web_port", type: "number", min: "1", max: "65535" })),
    field("Уровень логирования", QV.el("select", { name: "log_level", id: "settings-log-level" })),
    field("Драйвер БД", QV.el("input", { name: "db_driver" })),
    field("Хост БД", QV.el("input", { name: "db_host" })),
    field("База данных", QV.el("input", { name: "db_name" })),
    field("Пользователь БД", QV.el("input", { name: "db_user" })),
    field("Пароль БД (пусто — не менять)", QV.el("input", { name: "db_pass", type: "password", autocomplete: "new-password" })),
    QV.el("button", { type: "submit", id: "base-settings-save" }, "Сохранить"));
  QV.fill(root, [QV.el("h2", null, "Общие настройки"),
    QV.el("p", { class: "qv-muted" }, "Изменения записываются в файл конфигурации и вступают в силу после перезапуска."), form]);
  var loaded = {};

  function put(values) {
    loaded = values;
    var select = QV.$("#settings-log-level");
    var current = String(values.log_level || "");
    var options = levels.indexOf(current.toUpperCase()) >= 0 || !current ? levels : levels.concat([current]);
    QV.fill(select, [QV.el("option", { value: "" }, "—")].concat(options.map(function (l) {
      return QV.el("option", { value: l, selected: l.toUpperCase() === current.toUpperCase() }, l);
    })));
    ["app_name", "web_port", "db_driver", "db_host", "db_name", "db_user"].forEach(function (k) {
      form.querySelector("[name=" + k + "]").value = values[k] === null || values[k] === undefined ? "" : String(values[k]);
    });
    form.querySelector("[name=db_pass]").value = "";
    form.dataset.logLevel = current;
  }

  function load() { return QV.api("GET", "/api/base/settings").then(put); }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = {};
    Object.keys(v).forEach(function (k) {
      if (k === "db_pass") { if (v.db_pass) body.db_pass = v.db_pass; return; }
      if (String(v[k]) !== String(loaded[k] === null || loaded[k] === undefined ? "" : loaded[k]))
        body[k] = k === "web_port" ? Number(v[k]) : v[k];
    });
    if (!Object.keys(body).length) { QV.showOk("Изменений нет"); return; }
    QV.guard(QV.api("POST", "/api/base/settings", body).then(function () {
      QV.showOk("Настройки сохранены");
      return load();
    }));
  });
  return load();
});
