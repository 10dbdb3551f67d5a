/* Modules: the modules with their state, enabled and disabled from here. The page is read again
   after each change, so the side menu shows what the modules now add. */
QV.page(function () {
  var root = document.getElementById("modules");

  function toggle(name, enable) {
    return QV.el("button", { type: "button", class: enable ? "" : "danger", dataset: { module: name, action: enable ? "enable" : "disable" },
      onclick: function () {
        QV.guard(QV.api("POST", "/api/v1/admin/modules/" + encodeURIComponent(name) + (enable ? "/enable" : "/disable")).then(function () {
          window.location.reload();
        }));
      } }, enable ? "Включить" : "Выключить");
  }

  return QV.api("GET", "/api/v1/admin/modules").then(function (d) {
    var modules = d.modules || {};
    var names = Object.keys(modules);
    QV.fill(root, QV.table([
      { label: "Модуль", value: function (n) { return n; } },
      { label: "Версия", value: function (n) { return modules[n].version; } },
      { label: "Тип", value: function (n) { return modules[n].type; } },
      { label: "Включён", value: function (n) {
          return QV.el("span", { dataset: { field: "enabled" } }, modules[n].is_enabled ? "да" : "нет");
        } },
      { label: "", value: function (n) { return modules[n].is_required ? null : toggle(n, !modules[n].is_enabled); } }
    ], names, { id: "modules-table", rowAttrs: function (n) {
      return { dataset: { module: n, enabled: String(!!modules[n].is_enabled) } };
    } }));
  });
});
