/* Plugins: loaded and available plugins, loaded, unloaded, started and stopped from here. The
   page is read again after each action, so the side menu shows what the plugins now add. */
QV.page(function () {
  var root = document.getElementById("plugins");

  function action(name, verb, label, cls) {
    return QV.el("button", { type: "button", class: cls || "secondary", dataset: { plugin: name, action: verb }, onclick: function () {
      QV.guard(QV.api("POST", "/api/v1/admin/plugins/" + encodeURIComponent(name) + "/" + verb).then(function () {
        window.location.reload();
      }));
    } }, label);
  }

  return QV.api("GET", "/api/v1/admin/plugins?include_available=true").then(function (d) {
    var plugins = d.plugins || {};
    var names = Object.keys(plugins);
    QV.fill(root, QV.table([
      { label: "Плагин", value: function (n) { return n; } },
      { label: "Версия", value: function (n) { return plugins[n].version; } },
      { label: "Описание", value: function (n) { return plugins[n].description; } },
      { label: "Состояние", value: function (n) {
          return QV.el("span", { class: "qv-status-" + plugins[n].status, dataset: { field: "status" } }, plugins[n].status);
        } },
      { label: "", value: function (n) {
          var p = plugins[n];
          if (!p.is_loaded) return action(n, "load", "Загрузить", "");
          return QV.el("span", null,
            p.status === "running" ? action(n, "stop", "Остановить") : action(n, "start", "Запустить"), " ",
            p.is_required ? null : action(n, "unload", "Выгрузить", "danger"));
        } }
    ], names, { id: "plugins-table", rowAttrs: function (n) {
      return { dataset: { plugin: n, loaded: String(!!plugins[n].is_loaded) } };
    } }));
  });
});
