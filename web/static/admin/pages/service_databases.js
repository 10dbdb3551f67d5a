/* Service databases: the bindings of backend services to databases (with deletion), binding a
   service to a new or an existing database picked from the datasources' lists, and, for one
   service, its published database configuration, the validation of its setup SQL (numbered
   errors) and the install with a result per statement. */
QV.page(function () {
  var root = document.getElementById("service-databases");
  var API = "/api/v1/admin";
  var bindings = [];

  function counter(node, name) {
    node.dataset[name] = String(Number(node.dataset[name] || "0") + 1);
  }
  function option(value, label, selected) {
    return QV.el("option", { value: value, selected: !!selected }, label);
  }
  function field(label, input) {
    return QV.el("label", null, label, input);
  }

  // ---- bindings ----

  var list = QV.el("div", { id: "svcdb-bindings" });

  function loadBindings() {
    return QV.api("GET", API + "/databases").then(function (d) {
      bindings = d.databases || [];
      QV.fill(list, QV.table([
        { label: "ID", key: "id" },
        { label: "Сервис", key: "service_name" },
        { label: "Источник данных", key: "datasource_id" },
        { label: "База данных", key: "database_name" },
        { label: "СУБД", key: "database_type" },
        { label: "Состояние", key: "status" },
        { label: "", value: function (b) {
          return QV.el("button", { type: "button", class: "secondary", dataset: { action: "unbind", id: b.id },
            onclick: function () { unbind(b); } }, "Отвязать");
        } }
      ], bindings, { id: "svcdb-bindings-table", empty: "Привязок нет",
        rowAttrs: function (b) { return { dataset: { service: b.service_name, id: b.id } }; } }));
      fillExisting();
      counter(list, "loads");
    });
  }

  function unbind(b) {
    QV.guard(QV.api("DELETE", API + "/databases/" + encodeURIComponent(b.id)).then(function () {
      QV.showOk("Привязка " + b.service_name + " удалена");
      return loadBindings();
    }));
  }

  // ---- setup ----

  var form = QV.el("form", { id: "svcdb-setup-form", class: "qv-form" });
  var datasource = QV.el("select", { name: "datasource_id", id: "svcdb-datasource" });
  var names = QV.el("datalist", { id: "svcdb-database-names" });
  var existing = QV.el("select", { name: "existing_database_id", id: "svcdb-existing" });
  var action = QV.el("select", { name: "action", id: "svcdb-action" },
    option("create", "Создать новую базу", true), option("use_existing", "Использовать существующую"));
  var setupResult = QV.el("div", { id: "svcdb-setup-result" });
  QV.append(form, [
    field("Сервис", QV.el("input", { name: "service_name", id: "svcdb-service", required: true })),
    field("Действие", action),
    field("Источник данных", datasource),
    field("База данных", QV.el("input", { name: "database_name", id: "svcdb-database", list: "svcdb-database-names" })),
    names,
    field("Существующая привязка", existing),
    field("Кодировка (MySQL)", QV.el("input", { name: "charset", id: "svcdb-charset" })),
    field("Сравнение (MySQL)", QV.el("input", { name: "collation", id: "svcdb-collation" })),
    field("Только привязать", QV.el("input", { type: "checkbox", name: "validate_only", id: "svcdb-validate-only" })),
    QV.el("button", { type: "submit", id: "svcdb-setup-submit" }, "Привязать")
  ]);

  function fillExisting() {
    QV.fill(existing, [option("", "—")].concat(bindings.map(function (b) {
      return option(String(b.id), b.service_name + ": " + b.datasource_id + "/" + b.database_name);
    })));
  }

  function loadDatasources() {
    return QV.api("GET", API + "/datasources").then(function (d) {
      QV.fill(datasource, (d.datasources || []).map(function (s) {
        return option(s.id, s.id + " (" + s.type + ", " + QV.show(s.database) + ")", s.id === "core");
      }));
      return loadNames();
    });
  }

  // The databases of the chosen datasource, as suggestions; the gateway's own is marked.
  function loadNames() {
    if (!datasource.value) return Promise.resolve();
    return QV.api("GET", API + "/databases/datasource/" + encodeURIComponent(datasource.value) + "/list")
      .then(function (d) {
        QV.fill(names, (d.databases || []).map(function (x) {
          return QV.el("option", { value: x.name }, x.is_platform ? x.name + " (БД шлюза)" : x.name);
        }));
        counter(names, "loads");
      })
      .catch(function (e) { QV.clear(names); QV.showError(e); });
  }
  datasource.addEventListener("change", function () { QV.guard(loadNames()); });

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(form);
    var body = { action: v.action, datasource_id: v.datasource_id, database_name: v.database_name,
      validate_only: v.validate_only };
    if (v.action === "use_existing" && v.existing_database_id) body.existing_database_id = Number(v.existing_database_id);
    if (v.charset) body.charset = v.charset;
    if (v.collation) body.collation = v.collation;
    QV.api("POST", API + "/services/" + encodeURIComponent(v.service_name) + "/database/setup", body).then(function (d) {
      var b = d.database;
      QV.fill(setupResult, QV.el("p", { id: "svcdb-setup-ok", class: "qv-status-ok" },
        "Сервис " + b.service_name + " привязан к " + b.datasource_id + "/" + b.database_name + " (" + b.database_type + ")"));
      service.value = b.service_name;
      return Promise.all([loadBindings(), loadNames()]);
    }, function (e) {
      QV.fill(setupResult, QV.el("p", { id: "svcdb-setup-error", class: "qv-status-error" }, e.message));
    }).then(function () { counter(setupResult, "results"); });
  });

  // ---- one service: configuration, validation, install ----

  var service = QV.el("input", { id: "svcdb-work-service", name: "service" });
  var dbType = QV.el("select", { id: "svcdb-work-type" }, option("mysql", "MySQL", true), option("postgresql", "PostgreSQL"));
  var sql = QV.el("textarea", { id: "svcdb-sql", rows: 6, placeholder: "SQL (пусто: из конфигурации сервиса)" });
  var output = QV.el("div", { id: "svcdb-output" });

  function done(node) { counter(output, "results"); return node; }
  function failed(e) {
    QV.fill(output, QV.el("p", { id: "svcdb-error", class: "qv-status-error" }, e.message));
    done(output);
  }
  function serviceUrl(tail) {
    return API + "/services/" + encodeURIComponent(service.value.trim()) + "/database" + tail;
  }

  function showConfig() {
    QV.api("GET", serviceUrl("/config")).then(function (d) {
      QV.fill(output, [QV.el("h3", null, "Конфигурация: " + QV.show(d.config.config_path)),
        QV.el("pre", { id: "svcdb-config" }, JSON.stringify(d.config, null, 2))]);
      done(output);
    }, failed);
  }

  function validate() {
    var body = { database_type: dbType.value };
    if (sql.value.trim()) body.sql_content = sql.value;
    QV.api("POST", serviceUrl("/validate"), body).then(function (d) {
      var v = d.validation;
      QV.fill(output, [
        QV.el("p", { id: "svcdb-valid", class: v.valid ? "qv-status-ok" : "qv-status-error", dataset: { valid: v.valid } },
          v.valid ? "SQL прошёл проверку" : "SQL не прошёл проверку"),
        QV.el("ol", { id: "svcdb-errors" }, v.errors.map(function (t) { return QV.el("li", null, t); })),
        QV.el("ul", { id: "svcdb-warnings" }, v.warnings.map(function (t) { return QV.el("li", null, t); })),
        QV.table([{ label: "№", key: "index" }, { label: "Операция", key: "type" },
          { label: "Допустимо", value: function (s) { return s.valid ? "да" : "нет"; } }], v.statements,
        { id: "svcdb-statements", empty: "Нет предложений" })
      ]);
      done(output);
    }, failed);
  }

  function install() {
    var body = {};
    var text = sql.value.trim();
    if (text) body.sql_statements = text.split(";").map(function (s) { return s.trim(); }).filter(Boolean);
    function results(rows) {
      return QV.table([{ label: "SQL", key: "sql_preview" },
        { label: "Результат", value: function (r) { return r.success ? "выполнено" : (r.error || "ошибка"); } }],
      rows || [], { id: "svcdb-results", empty: "Ничего не выполнено",
        rowAttrs: function (r) { return { dataset: { success: r.success } }; } });
    }
    QV.api("POST", serviceUrl("/install"), body).then(function (d) {
      QV.fill(output, [QV.el("p", { id: "svcdb-install-ok", class: "qv-status-ok" }, "Установка выполнена"), results(d.results)]);
      done(output);
    }, function (e) {
      QV.fill(output, [QV.el("p", { id: "svcdb-error", class: "qv-status-error" }, e.message),
        results(e.body && e.body.results)]);
      done(output);
    });
  }

  QV.append(root, [
    QV.el("h2", null, "Привязки"), list,
    QV.el("h2", null, "Настройка БД сервиса"), form, setupResult,
    QV.el("h2", null, "SQL сервиса"),
    QV.el("div", { class: "qv-form" }, field("Сервис", service), field("СУБД", dbType), sql,
      QV.el("p", null,
        QV.el("button", { type: "button", id: "svcdb-show-config", class: "secondary", onclick: showConfig }, "Конфигурация"), " ",
        QV.el("button", { type: "button", id: "svcdb-validate", onclick: validate }, "Проверить"), " ",
        QV.el("button", { type: "button", id: "svcdb-install", onclick: install }, "Установить"))),
    output
  ]);

  return Promise.all([loadBindings(), loadDatasources()]).catch(QV.showError);
});
