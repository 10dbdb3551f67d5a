/* Configuration: the stored versions page by page, a version's YAML, downloads of the current
   file or a version, a file import, and rollback or a template after a confirmation. Changes
   are written to the configuration file and take effect at the next start. Secrets arrive
   masked; a masked value imported back keeps the stored one. */
QV.page(function () {
  var root = document.getElementById("config");
  var base = "/api/v1/admin/config";
  var pageSize = 10;
  var offset = 0;
  var pending = null;

  var history = QV.el("div", { id: "config-history" });
  var pager = QV.el("div", { class: "qv-pager", id: "config-pager" });
  var prev = QV.el("button", { type: "button", id: "config-prev" }, "← Новее");
  var next = QV.el("button", { type: "button", id: "config-next" }, "Старее →");
  var pageInfo = QV.el("span", { id: "config-page-info" });
  QV.append(pager, [prev, " ", pageInfo, " ", next]);
  var yamlTitle = QV.el("h3", { id: "config-yaml-title" }, "Версия не выбрана");
  var yamlView = QV.el("pre", { class: "qv-code", id: "config-yaml" });
  var confirmText = QV.el("span", { id: "config-confirm-text" });
  var confirmBox = QV.el("div", { class: "qv-alert", id: "config-confirm", hidden: true }, confirmText, " ",
    QV.el("button", { type: "button", id: "config-confirm-yes" }, "Подтвердить"), " ",
    QV.el("button", { type: "button", id: "config-confirm-no" }, "Отмена"));
  var fileInput = QV.el("input", { type: "file", name: "file", id: "config-import-file", accept: ".json,.yml,.yaml", required: true });
  var importForm = QV.el("form", { class: "qv-form", id: "config-import-form" },
    QV.el("label", null, "Файл JSON или YAML", fileInput),
    QV.el("button", { type: "submit", id: "config-import-submit" }, "Импортировать"));
  var templates = QV.el("div", { id: "config-templates" });

  function exportLink(version, format, label) {
    var q = "?format=" + format + (version ? "&version=" + encodeURIComponent(version) : "");
    return QV.el("a", { href: base + "/export" + q, class: "config-export", dataset: { format: format }, download: "" }, label);
  }

  QV.fill(root, [
    QV.el("p", { class: "qv-muted" }, "Изменения записываются в файл конфигурации и вступают в силу после перезапуска."),
    confirmBox,
    QV.el("h2", null, "Текущая конфигурация"),
    QV.el("p", { id: "config-export-current" }, "Скачать: ", exportLink(null, "json", "JSON"), " · ", exportLink(null, "yaml", "YAML")),
    QV.el("h2", null, "Импорт"), importForm,
    QV.el("h2", null, "История версий"), history, pager,
    yamlTitle, yamlView,
    QV.el("h2", null, "Шаблоны"), templates]);

  // One action waits for the confirmation; a newer request replaces it.
  function ask(text, action) {
    pending = action;
    confirmText.textContent = text;
    confirmBox.hidden = false;
  }
  QV.$("#config-confirm-no", confirmBox).addEventListener("click", function () { pending = null; confirmBox.hidden = true; });
  QV.$("#config-confirm-yes", confirmBox).addEventListener("click", function () {
    var action = pending;
    pending = null;
    confirmBox.hidden = true;
    if (action) QV.guard(action());
  });

  function showVersion(version) {
    return QV.api("GET", base + "/export?format=yaml&version=" + encodeURIComponent(version), null, { text: true })
      .then(function (text) {
        yamlTitle.textContent = "Версия " + version;
        yamlView.textContent = text;
        yamlView.dataset.version = String(version);
      });
  }

  function rollback(version) {
    ask("Откатить конфигурацию к версии " + version + "?", function () {
      return QV.api("POST", base + "/history/" + encodeURIComponent(version) + "/restore", {}).then(function (d) {
        offset = 0;
        return loadHistory().then(function () { QV.showOk(d.message); });
      });
    });
  }

  function loadHistory() {
    return QV.api("GET", base + "/history?limit=" + pageSize + "&offset=" + offset).then(function (d) {
      var rows = d.history || [];
      var total = d.total || 0;
      QV.fill(history, QV.table([
        { label: "Версия", key: "version" }, { label: "Тип", key: "change_type" },
        { label: "Описание", key: "description" }, { label: "Автор", key: "changed_by" },
        { label: "Время", key: "created_at" }, { label: "Размер", key: "config_size" },
        { label: "", value: function (r) {
          return QV.el("span", null,
            QV.el("button", { type: "button", class: "config-show", onclick: function () { QV.guard(showVersion(r.version)); } }, "YAML"), " ",
            exportLink(r.version, "json", "JSON"), " ", exportLink(r.version, "yaml", "YAML"), " ",
            QV.el("button", { type: "button", class: "config-rollback", onclick: function () { rollback(r.version); } }, "Откатить"));
        } }
      ], rows, { id: "config-history-table", empty: "История пуста",
        rowAttrs: function (r) { return { dataset: { version: r.version } }; } }));
      var pages = Math.max(1, Math.ceil(total / pageSize));
      pageInfo.textContent = "Страница " + (Math.floor(offset / pageSize) + 1) + " из " + pages + " (версий: " + total + ")";
      prev.disabled = offset === 0;
      next.disabled = offset + pageSize >= total;
      history.dataset.total = String(total);
      history.dataset.offset = String(offset);
    });
  }
  prev.addEventListener("click", function () { offset = Math.max(0, offset - pageSize); QV.guard(loadHistory()); });
  next.addEventListener("click", function () { offset += pageSize; QV.guard(loadHistory()); });

  // The upload is a multipart form; the reply is read like QV.api's.
  importForm.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var file = fileInput.files && fileInput.files[0];
    if (!file) { QV.showError("Файл не выбран"); return; }
    var data = new FormData();
    data.append("file", file, file.name);
    var meta = document.querySelector('meta[name="csrf-token"]');
    QV.guard(fetch(base + "/import", {
      method: "POST", body: data, credentials: "same-origin",
      headers: { Accept: "application/json", "X-CSRF-Token": meta ? meta.getAttribute("content") || "" : "" }
    }).then(function (r) {
      if (r.status === 401) { QV.toLogin(); throw new QV.ApiError("Требуется вход", 401, null); }
      return r.json().catch(function () { return null; }).then(function (b) {
        if (!r.ok || !b || b.success === false) throw new QV.ApiError(QV.errorMessage(r.status, b), r.status, b);
        importForm.reset();
        offset = 0;
        return loadHistory().then(function () { QV.showOk(b.message); });
      });
    }));
  });

  function loadTemplates() {
    return QV.api("GET", base + "/templates").then(function (d) {
      var list = d.templates || {};
      QV.fill(templates, QV.table([
        { label: "Шаблон", key: "key" }, { label: "Название", key: "name" }, { label: "Описание", key: "description" },
        { label: "", value: function (t) {
          return QV.el("button", { type: "button", class: "config-apply", onclick: function () {
            ask("Применить шаблон «" + t.name + "»? Разделы app, web и database дополнятся его значениями, logging заменится.", function () {
              return QV.api("POST", base + "/templates/" + encodeURIComponent(t.key) + "/apply", {}).then(function (r) {
                offset = 0;
                return loadHistory().then(function () { QV.showOk(r.message); });
              });
            });
          } }, "Применить");
        } }
      ], Object.keys(list).map(function (k) { return { key: k, name: list[k].name, description: list[k].description }; }),
      { id: "config-templates-table", rowAttrs: function (t) { return { dataset: { template: t.key } }; } }));
    });
  }

  return Promise.all([loadHistory(), loadTemplates()]);
});
