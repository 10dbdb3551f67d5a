/* Roles: the roles with their permissions, and a form to make a role from the catalog's permissions. */
QV.page(function () {
  var root = document.getElementById("roles");

  function load() {
    return Promise.all([QV.api("GET", "/api/v1/admin/roles"), QV.api("GET", "/api/v1/admin/permissions")]).then(function (r) {
      var roles = r[0].roles || [];
      var catalog = r[1].permissions || [];
      var form = QV.el("form", { class: "qv-form", id: "role-form" },
        QV.el("label", null, "Имя", QV.el("input", { name: "name", required: true, maxlength: 32 })),
        QV.el("label", null, "Тип", QV.el("select", { name: "role_type" },
          ["custom", "operator", "auditor"].map(function (t) { return QV.el("option", { value: t }, t); }))),
        QV.el("label", null, "Описание", QV.el("input", { name: "description" })),
        QV.el("fieldset", { id: "role-permissions" }, QV.el("legend", null, "Права"),
          catalog.map(function (p) {
            return QV.el("label", { class: "qv-check" },
              QV.el("input", { type: "checkbox", value: p.id, dataset: { permission: p.id } }), " ", p.label + " (" + p.id + ")");
          })),
        QV.el("button", { type: "submit", id: "role-add" }, "Создать роль"));
      form.addEventListener("submit", function (ev) {
        ev.preventDefault();
        var v = QV.formValues(form);
        var permissions = QV.$$("#role-permissions input:checked", form).map(function (c) { return c.value; });
        QV.guard(QV.api("POST", "/api/v1/admin/roles", {
          name: v.name, role_type: v.role_type, description: v.description, permissions: permissions
        }).then(function () {
          QV.showOk("Роль создана");
          return load();
        }));
      });
      QV.fill(root, [
        QV.table([
          { label: "Имя", key: "name" },
          { label: "Тип", key: "role_type" },
          { label: "Описание", key: "description" },
          { label: "Права", value: function (role) { return (role.permissions || []).join(", "); } }
        ], roles, { id: "roles-table", rowAttrs: function (role) { return { dataset: { roleName: role.name } }; } }),
        QV.el("h2", null, "Новая роль"), form
      ]);
    });
  }
  return load();
});
