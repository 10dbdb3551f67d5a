/* Database Studio: one database of a datasource at a time (its context and tables), a table's
   structure and rows page by page with insert, edit and delete where the context allows, the SQL
   console and the studio's audit. Everything goes through /api/v1/admin/db; the page opens on
   the datasource and database of its query string, else on the core datasource's own database. */
QV.page(function () {
  var root = document.getElementById("db-studio");
  var API = "/api/v1/admin/db";
  function field(label, input) { return QV.el("label", null, label, input); }
  function button(id, text, cls) { return QV.el("button", { type: "button", id: id, class: cls }, text); }

  var params = new URLSearchParams(window.location.search);
  var state = { datasource: (params.get("datasource_id") || "core").trim() || "core", database: (params.get("database") || "").trim(),
    context: null, table: null, structure: null, page: 1, listedFor: null, generation: 0 };

  // ---- layout ----
  var dsList = QV.el("datalist", { id: "studio-datasources" });
  var dbList = QV.el("datalist", { id: "studio-databases" });
  var source = QV.el("form", { class: "qv-form", id: "studio-source" },
    field("Источник данных", QV.el("input", { name: "datasource_id", id: "studio-datasource", list: "studio-datasources",
      value: state.datasource, required: true })),
    field("База данных", QV.el("input", { name: "database", id: "studio-database", list: "studio-databases",
      value: state.database, required: true })),
    dsList, dbList,
    QV.el("button", { type: "submit", id: "studio-open" }, "Открыть"));
  var context = QV.el("div", { id: "studio-context", class: "qv-muted" });
  var search = QV.el("input", { id: "tables-search", type: "search", placeholder: "Поиск таблицы" });
  var tables = QV.el("div", { id: "studio-tables" });
  var tableTitle = QV.el("h2", { id: "studio-table-name" });
  var structure = QV.el("div", { id: "studio-structure" });
  var sort = QV.el("select", { name: "sort", id: "rows-sort" });
  var order = QV.el("select", { name: "order", id: "rows-order" },
    QV.el("option", { value: "asc" }, "по возрастанию"), QV.el("option", { value: "desc" }, "по убыванию"));
  var filterColumn = QV.el("select", { name: "filter_column", id: "rows-filter-column" });
  var pageSize = QV.el("select", { name: "page_size", id: "rows-page-size" },
    [10, 25, 50, 100, 500].map(function (n) { return QV.el("option", { value: String(n), selected: n === 50 }, String(n)); }));
  var controls = QV.el("form", { class: "qv-form", id: "rows-controls" },
    field("Сортировка", sort), field("Порядок", order), field("Фильтр: колонка", filterColumn),
    field("равна", QV.el("input", { name: "filter_value", id: "rows-filter-value" })),
    field("Строк на странице", pageSize),
    QV.el("button", { type: "submit", id: "rows-apply" }, "Показать"));
  var pageInfo = QV.el("span", { id: "rows-pageinfo", class: "qv-muted" });
  var prev = button("rows-prev", "← Назад", "secondary");
  var next = button("rows-next", "Вперёд →", "secondary");
  var addRow = button("row-new", "Добавить строку");
  var rows = QV.el("div", { id: "studio-rows" });
  var rowForm = QV.el("form", { class: "qv-form", id: "row-form" });
  var tablePane = QV.el("div", { id: "studio-table", hidden: true }, tableTitle, structure,
    QV.el("h2", null, "Строки"), controls, QV.el("p", null, prev, " ", pageInfo, " ", next, " ", addRow), rowForm, rows);

  var sqlText = QV.el("textarea", { name: "sql", id: "sql-text", rows: "4", cols: "80", placeholder: "SELECT ..." });
  var allowWrite = QV.el("input", { type: "checkbox", name: "allow_write", id: "sql-allow-write" });
  var allowSchema = QV.el("input", { type: "checkbox", name: "allow_schema", id: "sql-allow-schema" });
  var sqlForm = QV.el("form", { class: "qv-form", id: "sql-form" },
    field("Запрос", sqlText),
    field("Изменение данных (db_sql_execute)", allowWrite),
    field("Изменение схемы (db_schema)", allowSchema),
    QV.el("button", { type: "submit", id: "sql-run" }, "Выполнить"));
  var sqlResult = QV.el("div", { id: "sql-result", dataset: { runs: 0 } });
  var audit = QV.el("div", { id: "studio-audit", dataset: { loads: 0 } });
  var auditPane = QV.el("div", { id: "studio-audit-pane", hidden: true },
    QV.el("h2", null, "Аудит изменений"), QV.el("p", null, button("audit-reload", "Обновить", "secondary")), audit);

  shown(rowForm, false);
  QV.fill(root, [source, context,
    QV.el("h2", null, "Таблицы"), QV.el("p", null, search), tables, tablePane,
    QV.el("h2", null, "SQL-консоль"), sqlForm, sqlResult, auditPane]);

  function q(extra) {
    var s = "datasource_id=" + encodeURIComponent(state.datasource) + "&database=" + encodeURIComponent(state.database);
    return extra ? s + "&" + extra : s;
  }
  function tablePath(name) { return API + "/table/" + encodeURIComponent(name); }
  function can(permission) { return !!(state.context && state.context.permissions && state.context.permissions[permission]); }
  function editable() {
    return !!state.context && !state.context.readonly && can("db_edit") && !!state.structure &&
      (state.structure.primary_key || []).length === 1;
  }
  // A form is a flex box, which would show through the hidden attribute.
  function shown(node, yes) { node.style.display = yes ? "" : "none"; }
  function show(v) { return v === null || v === undefined ? "NULL" : QV.show(v); }

  // ---- datasource and database ----

  // The datasources the configuration names; only administrators may read it.
  function loadDatasources() {
    if (!QV.isAdmin()) { QV.fill(dsList, QV.el("option", { value: "core" })); return Promise.resolve(); }
    return QV.api("GET", "/api/base/db/config").then(function (cfg) {
      var ids = ["core"];
      if (cfg && typeof cfg.default === "string" && ids.indexOf(cfg.default) < 0) ids.push(cfg.default);
      Object.keys((cfg && cfg.connections && typeof cfg.connections === "object") ? cfg.connections : {}).forEach(function (id) {
        if (ids.indexOf(id) < 0) ids.push(id);
      });
      QV.fill(dsList, ids.map(function (id) { return QV.el("option", { value: id }); }));
    });
  }

  // No route lists databases: the names come from a read of the catalogue through the console.
  function loadDatabaseNames() {
    if (!state.context || state.listedFor === state.datasource) return Promise.resolve();
    var ds = state.datasource;
    var sql = state.context.driver_type === "psql"
      ? "SELECT schema_name AS name FROM schemata ORDER BY schema_name"
      : "SELECT SCHEMA_NAME AS name FROM SCHEMATA ORDER BY SCHEMA_NAME";
    return QV.api("POST", API + "/sql?datasource_id=" + encodeURIComponent(ds) + "&database=information_schema", { sql: sql })
      .then(function (d) {
        state.listedFor = ds;
        QV.fill(dbList, (d.data || []).map(function (r) { return QV.el("option", { value: String(r.name) }); }));
      });
  }

  function drawContext(c) {
    var facts = ["Источник: ", c.datasource_id, ", база: ", c.database, ", СУБД: ", c.driver_type];
    if (c.is_system) facts.push(", системная база (" + (c.system_reason || "unknown") + ")");
    facts.push(c.readonly ? ", только чтение" : ", изменения разрешены");
    if (c.blocks_data_read) facts.push(", строки не показываются");
    QV.fill(context, facts.join(""));
    context.dataset.datasource = c.datasource_id;
    context.dataset.database = c.database;
    context.dataset.readonly = c.readonly ? "true" : "false";
    context.dataset.driver = c.driver_type;
    allowWrite.disabled = !can("db_sql_execute");
    allowSchema.disabled = !can("db_schema");
    if (allowWrite.disabled) allowWrite.checked = false;
    if (allowSchema.disabled) allowSchema.checked = false;
    auditPane.hidden = !can("db_audit");
  }

  function open(datasource, database) {
    var gen = ++state.generation;
    state.datasource = datasource;
    state.database = database;
    state.table = null;
    state.structure = null;
    tablePane.hidden = true;
    delete tablePane.dataset.table;
    return QV.api("GET", API + "/context?" + q()).then(function (d) {
      if (gen !== state.generation) return null;
      state.context = d.context;
      drawContext(d.context);
      return Promise.all([loadTables(), loadAudit(), loadDatabaseNames()]);
    });
  }

  // ---- tables ----

  function loadTables() {
    var gen = state.generation;
    var text = search.value.trim();
    return QV.api("GET", API + "/tables?" + q(text ? "search=" + encodeURIComponent(text) : "")).then(function (d) {
      if (gen !== state.generation) return;
      QV.fill(tables, QV.table([
        { label: "Имя", key: "name" }, { label: "Тип", key: "type" },
        { label: "", value: function (t) {
            return QV.el("button", { type: "button", class: "secondary table-open", dataset: { table: t.name },
              onclick: function () { QV.guard(openTable(t.name)); } }, "Открыть");
          } }
      ], d.tables || [], { id: "tables-table", empty: "Таблиц нет",
        rowAttrs: function (t) { return { dataset: { table: t.name, type: t.type } }; } }));
      tables.dataset.database = state.database;
      bump(tables, "loads");
    });
  }

  function openTable(name) {
    var gen = state.generation;
    return QV.api("GET", tablePath(name) + "/structure?" + q()).then(function (d) {
      if (gen !== state.generation) return null;
      var s = d.structure;
      state.table = name;
      state.structure = s;
      state.page = 1;
      shown(rowForm, false);
      QV.fill(tableTitle, "Таблица " + name);
      QV.fill(structure, QV.table([
        { label: "Колонка", key: "name" }, { label: "Тип", key: "data_type" },
        { label: "NULL", value: function (c) { return c.nullable ? "да" : "нет"; } },
        { label: "По умолчанию", key: "default" },
        { label: "Ключ", value: function (c) { return c.is_primary_key ? "PK" : ""; } }
      ], s.columns || [], { id: "structure-table", rowAttrs: function (c) { return { dataset: { column: c.name } }; } }));
      var names = (s.columns || []).map(function (c) { return c.name; });
      QV.fill(sort, [QV.el("option", { value: "" }, "по ключу")].concat(names.map(function (n) { return QV.el("option", { value: n }, n); })));
      QV.fill(filterColumn, [QV.el("option", { value: "" }, "—")].concat(names.map(function (n) { return QV.el("option", { value: n }, n); })));
      QV.$("#rows-filter-value").value = "";
      addRow.hidden = !editable();
      tablePane.dataset.table = name;
      tablePane.hidden = false;
      // Rows of the engine's catalogues and configured system databases are not shown.
      var blocked = !!state.context.blocks_data_read;
      [controls, prev, next, pageInfo].forEach(function (n) { shown(n, !blocked); });
      if (blocked) {
        QV.fill(rows, QV.el("p", { class: "qv-muted" }, "Строки этой базы не показываются: доступны структура и SQL-чтение"));
        return null;
      }
      return loadRows();
    });
  }

  // ---- rows ----

  function loadRows() {
    var gen = state.generation, name = state.table;
    if (!name || state.context.blocks_data_read) return Promise.resolve();
    var v = QV.formValues(controls);
    var extra = ["page=" + state.page, "page_size=" + encodeURIComponent(v.page_size), "order=" + encodeURIComponent(v.order)];
    if (v.sort) extra.push("sort=" + encodeURIComponent(v.sort));
    if (v.filter_column) extra.push("filter." + encodeURIComponent(v.filter_column) + "=" + encodeURIComponent(v.filter_value));
    return QV.api("GET", tablePath(name) + "/rows?" + q(extra.join("&"))).then(function (d) {
      if (gen !== state.generation || name !== state.table) return;
      drawRows(d);
    });
  }

  function drawRows(d) {
    var columns = (state.structure.columns || []).map(function (c) { return c.name; });
    var key = (state.structure.primary_key || [])[0];
    var withActions = editable();
    var head = QV.el("tr", null, columns.map(function (c) { return QV.el("th", { text: c }); }), withActions ? QV.el("th") : null);
    var body = QV.el("tbody");
    (d.rows || []).forEach(function (r) {
      var tr = QV.el("tr", { dataset: key !== undefined ? { pk: show(r[key]) } : null },
        columns.map(function (c) { return QV.el("td", { dataset: { column: c } }, show(r[c])); }));
      if (withActions) {
        tr.appendChild(QV.el("td", null,
          QV.el("button", { type: "button", class: "secondary row-edit", onclick: function () { editRow(r); } }, "Изменить"), " ",
          QV.el("button", { type: "button", class: "danger row-delete", onclick: function () { QV.guard(deleteRow(r[key])); } }, "Удалить")));
      }
      body.appendChild(tr);
    });
    if (!(d.rows || []).length)
      body.appendChild(QV.el("tr", null, QV.el("td", { colspan: columns.length + (withActions ? 1 : 0), class: "qv-muted", text: "Строк нет" })));
    QV.fill(rows, QV.el("table", { class: "qv-table", id: "rows-table" }, QV.el("thead", null, head), body));
    var pages = Math.max(1, Math.ceil(Number(d.total || 0) / Number(d.page_size || 1)));
    state.page = Number(d.page) || 1;
    QV.fill(pageInfo, "Страница " + state.page + " из " + pages + ", строк: " + d.total);
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= pages;
    rows.dataset.table = state.table;
    rows.dataset.page = String(state.page);
    rows.dataset.pages = String(pages);
    rows.dataset.total = String(d.total);
    bump(rows, "loads");
  }

  // The row form: a new row (empty fields are left to the table's defaults) or the changed
  // fields of an existing one (its key stays as it is).
  function editRow(r) {
    var key = (state.structure.primary_key || [])[0];
    rowForm.dataset.mode = r ? "edit" : "insert";
    if (r) rowForm.dataset.pk = show(r[key]); else delete rowForm.dataset.pk;
    QV.fill(rowForm, [QV.el("strong", null, r ? "Строка " + show(r[key]) : "Новая строка")].concat(
      (state.structure.columns || []).map(function (c) {
        var value = r && r[c.name] !== null && r[c.name] !== undefined ? QV.show(r[c.name]) : "";
        var input = QV.el("input", { name: c.name, value: value, placeholder: c.nullable ? "NULL" : c.data_type,
          readonly: !!r && c.name === key, dataset: { column: c.name, original: value } });
        return field(c.name, input);
      }),
      [QV.el("button", { type: "submit", id: "row-save" }, "Сохранить"), button("row-cancel", "Отмена", "secondary")]));
    QV.$("#row-cancel").addEventListener("click", function () { shown(rowForm, false); });
    shown(rowForm, true);
  }

  function saveRow() {
    var data = {};
    var edit = rowForm.dataset.mode === "edit";
    QV.$$("input[data-column]", rowForm).forEach(function (f) {
      if (edit ? f.value !== f.dataset.original && !f.readOnly : f.value !== "") data[f.dataset.column] = f.value;
    });
    if (!Object.keys(data).length) { QV.showError(edit ? "Нет изменений" : "Заполните хотя бы одно поле"); return Promise.resolve(); }
    var call = edit
      ? QV.api("PATCH", tablePath(state.table) + "/rows/" + encodeURIComponent(rowForm.dataset.pk) + "?" + q(), { data: data })
      : QV.api("POST", tablePath(state.table) + "/rows?" + q(), { data: data });
    return afterWrite(call.then(function (d) {
      shown(rowForm, false);
      QV.showOk(edit ? "Строка изменена (строк: " + d.affected_rows + ")" : "Строка добавлена");
    }));
  }

  function deleteRow(pk) {
    return afterWrite(QV.api("DELETE", tablePath(state.table) + "/rows/" + encodeURIComponent(show(pk)) + "?" + q()).then(function (d) {
      QV.showOk("Строка удалена (строк: " + d.affected_rows + ")");
    }));
  }

  // A write, done or refused, leaves an audit record: the rows and the audit are read again,
  // then the rows' `writes` count goes up.
  function afterWrite(write) {
    return write.finally(function () {
      return QV.guard(Promise.all([loadRows(), loadAudit()])).then(function () { bump(rows, "writes"); });
    });
  }
  function bump(node, key) { node.dataset[key] = String(Number(node.dataset[key] || 0) + 1); }

  // ---- console ----

  function resultTable(data) {
    var columns = [];
    data.forEach(function (r) {
      Object.keys(r || {}).forEach(function (k) { if (columns.indexOf(k) < 0) columns.push(k); });
    });
    return QV.table(columns.map(function (c) { return { label: c, value: function (r) { return show(r[c]); } }; }),
      data, { id: "sql-table", empty: "Строк нет" });
  }

  function runSql() {
    var v = QV.formValues(sqlForm);
    var flagged = !!(v.allow_write || v.allow_schema);
    var body = { sql: v.sql, allow_write: !!v.allow_write, allow_schema: !!v.allow_schema };
    function done(status, content) {
      QV.fill(sqlResult, content);
      sqlResult.dataset.status = status;
      bump(sqlResult, "runs");
    }
    return QV.api("POST", API + "/sql?" + q(), body).then(function (d) {
      var data = Array.isArray(d.data) ? d.data : [];
      done("ok", [QV.el("p", { id: "sql-summary", class: "qv-muted" },
        "Строк: " + data.length + (d.affected_rows !== null && d.affected_rows !== undefined ? ", затронуто: " + d.affected_rows : "")),
        resultTable(data)]);
      // A statement with a flag may have changed the tables or rows on show, and was audited.
      if (flagged) return Promise.all([loadTables(), loadRows(), loadAudit()]);
      return null;
    }, function (e) {
      if (e && e.status === 401) throw e;
      done("error", QV.el("p", { id: "sql-error", class: "qv-alert" }, e && e.message ? e.message : String(e)));
      return flagged ? loadAudit() : null;
    }).finally(function () { bump(sqlResult, "settled"); });
  }

  // ---- audit ----

  function loadAudit() {
    if (!can("db_audit")) return Promise.resolve();
    return QV.api("GET", API + "/audit?limit=50&datasource_id=" + encodeURIComponent(state.datasource)).then(function (d) {
      QV.fill(audit, QV.table([
        { label: "Время (UTC)", key: "created_at" }, { label: "Пользователь", key: "username" },
        { label: "База", key: "database" }, { label: "Таблица", key: "table" }, { label: "Операция", key: "operation" },
        { label: "Запрос", key: "sql_preview" },
        { label: "Успех", value: function (a) { return a.success ? "да" : "нет"; } }
      ], d.items || [], { id: "audit-table", empty: "Записей нет",
        rowAttrs: function (a) { return { dataset: { auditId: a.id, operation: a.operation, table: a.table, success: a.success ? "true" : "false" } }; } }));
      bump(audit, "loads");
    });
  }

  // ---- events ----

  source.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var v = QV.formValues(source);
    QV.guard(open(v.datasource_id.trim() || "core", v.database.trim()));
  });
  var searchTimer = null;
  search.addEventListener("input", function () {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(function () { QV.guard(loadTables()); }, 250);
  });
  controls.addEventListener("submit", function (ev) { ev.preventDefault(); state.page = 1; QV.guard(loadRows()); });
  prev.addEventListener("click", function () { state.page = Math.max(1, state.page - 1); QV.guard(loadRows()); });
  next.addEventListener("click", function () { state.page += 1; QV.guard(loadRows()); });
  addRow.addEventListener("click", function () { editRow(null); });
  rowForm.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(saveRow()); });
  sqlForm.addEventListener("submit", function (ev) { ev.preventDefault(); QV.guard(runSql()); });
  QV.$("#audit-reload").addEventListener("click", function () { QV.guard(loadAudit()); });

  // The start: the core datasource's own database unless the address names one.
  var first = state.database ? Promise.resolve(state.database)
    : QV.api("GET", API + "/platform?datasource_id=" + encodeURIComponent(state.datasource)).then(function (d) {
        return d.platform.database_name;
      });
  return Promise.all([loadDatasources(), first.then(function (database) {
    QV.$("#studio-database").value = database;
    return open(state.datasource, database).then(function () {
      var table = params.get("table");
      return table ? openTable(table) : null;
    });
  })]);
});
