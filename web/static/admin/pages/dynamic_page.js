/* A module's or plugin's page: its component (an .html component is inserted, React and Vue
   files are only linked, never run) and, as text, the data of its owner's GET endpoints. */
QV.page(function () {
  var holder = document.getElementById("page-component");
  if (!holder) return null;
  var owner = holder.dataset.module ? "module" : holder.dataset.plugin ? "plugin" : "";
  var name = holder.dataset.module || holder.dataset.plugin;
  if (!owner) return null;
  var wanted = holder.dataset.component;
  var base = "/api/v1/admin/components/" + owner + "/" + encodeURIComponent(name);

  var component = !wanted ? Promise.resolve() : QV.api("GET", base).then(function (d) {
    var found = (d.components || []).filter(function (c) { return c.name === wanted; })[0];
    if (!found) {
      QV.fill(holder, QV.el("p", { class: "qv-muted" }, "Компонент " + wanted + " не найден"));
      return null;
    }
    holder.dataset.componentType = found.type;
    if (found.type !== "html") {
      QV.fill(holder, QV.el("p", null, "Компонент " + found.name + " (" + found.type + "): ",
        QV.el("a", { href: found.path, id: "component-file" }, found.path)));
      return null;
    }
    return QV.api("GET", found.path, null, { text: true }).then(function (html) {
      holder.innerHTML = html;  // an extension's own .html component, installed by an administrator
    });
  });

  var data = QV.api("GET", "/api/v1/admin/components/endpoints/" + owner + "/" + encodeURIComponent(name)).then(function (d) {
    var gets = (d.endpoints || []).filter(function (e) { return (e.method || "GET") === "GET"; });
    var out = document.getElementById("page-data");
    return Promise.all(gets.map(function (e) {
      return QV.api("GET", e.path, null, { raw: true }).then(function (reply) {
        return e.path + "\n" + JSON.stringify(reply, null, 2);
      }, function (err) { return e.path + "\n" + err.message; });
    })).then(function (texts) {
      if (!texts.length) return;
      out.textContent = texts.join("\n\n");
      out.hidden = false;
    });
  });
  return Promise.all([component, data]);
});
