/* The admin panel's shared script: one api() helper over fetch, a few DOM helpers that put
   values in as text, and the side menu read from the menu API. Page scripts use window.QV. */
(function () {
  "use strict";
  var QV = (window.QV = {});

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") || "" : "";
  }

  function ApiError(message, status, body) {
    this.name = "ApiError";
    this.message = message;
    this.status = status;
    this.body = body;
  }
  ApiError.prototype = Object.create(Error.prototype);
  QV.ApiError = ApiError;

  // The text of a refusal in either reply style: the envelope's errors[0].message, or the
  // plain map's error (or message).
  function errorMessage(status, body) {
    if (body && typeof body === "object") {
      if (Array.isArray(body.errors) && body.errors.length && body.errors[0] && body.errors[0].message)
        return String(body.errors[0].message);
      if (typeof body.error === "string" && body.error) return body.error;
      if (body.error && typeof body.error === "object" && body.error.message) return String(body.error.message);
      if (typeof body.message === "string" && body.message) return body.message;
    }
    if (typeof body === "string" && body) return body.slice(0, 300);
    return "Ошибка запроса (HTTP " + status + ")";
  }
  QV.errorMessage = errorMessage;

  // Whether the signed-in user is an administrator (the administrator-only APIs answer 403 to others).
  QV.isAdmin = function () {
    var meta = document.querySelector('meta[name="qv-admin"]');
    return !!meta && meta.getAttribute("content") === "true";
  };

  QV.toLogin = function () {
    window.location.assign("/login?next=" + encodeURIComponent(window.location.pathname + window.location.search));
  };

  // One call of the admin API. Resolves with the envelope's data, or the plain reply itself;
  // rejects with an ApiError carrying the reply's text. A 401 goes to the login page.
  // options.raw: resolve with the whole reply; options.text: the body as text (downloads).
  QV.api = function (method, path, body, options) {
    options = options || {};
    var headers = { Accept: "application/json" };
    var init = { method: method, headers: headers, credentials: "same-origin" };
    if (method !== "GET" && method !== "HEAD") headers["X-CSRF-Token"] = csrfToken();
    if (body !== undefined && body !== null) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (r) {
      if (r.status === 401) {
        QV.toLogin();
        throw new ApiError("Требуется вход", 401, null);
      }
      var type = r.headers.get("Content-Type") || "";
      var json = type.indexOf("json") >= 0 && !options.text;
      var read = json ? r.json().catch(function () { return null; }) : r.text();
      return read.then(function (b) {
        if (!r.ok || (json && b && typeof b === "object" && b.success === false))
          throw new ApiError(errorMessage(r.status, b), r.status, b);
        if (options.raw || !json) return b;
        if (b && typeof b === "object" && Array.isArray(b.errors) && "data" in b) return b.data;
        return b;
      });
    });
  };

  // ---- DOM, values always as text ----

  QV.$ = function (selector, root) { return (root || document).querySelector(selector); };
  QV.$$ = function (selector, root) { return Array.prototype.slice.call((root || document).querySelectorAll(selector)); };

  function safeHref(path) {
    return typeof path === "string" && /^\/(?!\/)/.test(path) ? path : "#";
  }
  QV.safeHref = safeHref;

  // el("a", {href: "/x", class: "c", dataset: {id: "1"}}, "text", node, ...)
  QV.el = function (tag, attrs) {
    var node = document.createElement(tag);
    attrs = attrs || {};
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) return;
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = String(v);
      else if (k === "href") node.setAttribute("href", safeHref(v));
      else if (k === "dataset") Object.keys(v).forEach(function (d) { node.dataset[d] = String(v[d]); });
      else if (k.slice(0, 2) === "on" && typeof v === "function") node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : String(v));
    });
    for (var i = 2; i < arguments.length; i++) QV.append(node, arguments[i]);
    return node;
  };

  QV.append = function (node, child) {
    if (child === undefined || child === null || child === false) return node;
    if (Array.isArray(child)) child.forEach(function (c) { QV.append(node, c); });
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
    return node;
  };

  QV.clear = function (node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  };

  QV.show = function (value) {
    if (value === undefined || value === null) return "—";
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  };

  // A table of rows; columns: [{label, value: function(row) -> text or node}] or [label, key].
  QV.table = function (columns, rows, options) {
    options = options || {};
    var head = QV.el("tr", null, columns.map(function (c) { return QV.el("th", { text: c.label }); }));
    var body = QV.el("tbody");
    (rows || []).forEach(function (row) {
      var tr = QV.el("tr", options.rowAttrs ? options.rowAttrs(row) : null);
      columns.forEach(function (c) {
        var v = c.value ? c.value(row) : row[c.key];
        tr.appendChild(QV.el("td", null, v instanceof Node ? v : QV.show(v)));
      });
      body.appendChild(tr);
    });
    if (!rows || !rows.length)
      body.appendChild(QV.el("tr", null, QV.el("td", { colspan: columns.length, class: "qv-muted", text: options.empty || "Нет данных" })));
    return QV.el("table", { class: "qv-table", id: options.id }, QV.el("thead", null, head), body);
  };

  // Replaces the contents of the element (or #id) with the node(s).
  QV.fill = function (target, content) {
    var node = typeof target === "string" ? document.getElementById(target) : target;
    QV.clear(node);
    QV.append(node, content);
    return node;
  };

  QV.formValues = function (form) {
    var out = {};
    QV.$$("input, select, textarea", form).forEach(function (f) {
      if (!f.name) return;
      out[f.name] = f.type === "checkbox" ? f.checked : f.value;
    });
    return out;
  };

  // ---- messages ----

  QV.notify = function (text, ok) {
    var box = document.getElementById("qv-alert");
    if (!box) return;
    box.textContent = text;
    box.className = ok ? "qv-alert ok" : "qv-alert";
    box.hidden = false;
  };
  QV.showError = function (e) {
    if (e && e.status === 401) return;
    QV.notify(e && e.message ? e.message : String(e), false);
  };
  QV.showOk = function (text) { QV.notify(text, true); };

  // Runs an action, reporting its failure on the page instead of the console.
  QV.guard = function (promise) {
    return Promise.resolve(promise).catch(function (e) { QV.showError(e); return null; });
  };

  // ---- the side menu ----

  function iconOf(item) {
    var icon = typeof item.icon === "string" && /^bi-[a-z0-9-]+$/.test(item.icon) ? item.icon : "bi-dot";
    return QV.el("i", { class: "bi " + icon, "aria-hidden": "true" });
  }

  function isActive(path) {
    var here = window.location.pathname;
    return path === here || (path !== "/admin/" && here.indexOf(path + "/") === 0);
  }

  function link(item, withIcon) {
    return QV.el("a", { href: item.path, class: isActive(item.path) ? "active" : null, dataset: { menuId: item.id } },
      withIcon ? iconOf(item) : null, withIcon ? " " : null, item.label);
  }

  function renderMenu(items) {
    var nav = document.getElementById("qv-menu");
    if (!nav) return;
    QV.clear(nav);
    (items || []).forEach(function (item) {
      if (Array.isArray(item.children) && item.children.length) {
        nav.appendChild(QV.el("div", { class: "qv-menu-group", dataset: { menuId: item.id } },
          QV.el("div", { class: "qv-menu-group-label" }, iconOf(item), " ", item.label),
          item.children.map(function (c) { return link(c, false); })));
      } else {
        nav.appendChild(link(item, true));
      }
    });
    nav.dataset.loaded = "true";
  }

  // The menu drawn; resolves with its list (an empty list when it could not be read).
  function loadMenu() {
    return QV.api("GET", "/api/v1/admin/menu").then(function (data) {
      renderMenu(data.menu);
      return data.menu;
    }).catch(function (e) {
      QV.showError(e);
      var nav = document.getElementById("qv-menu");
      if (nav) nav.dataset.loaded = "failed";
      return [];
    });
  }

  // ---- the bell: what needs attention, read once per page view ----

  var SEVERITIES = ["critical", "error", "warning", "info"];

  function renderBell(data) {
    var bell = document.getElementById("qv-bell");
    if (!bell) return;
    var items = (data && Array.isArray(data.notifications)) ? data.notifications : [];
    var count = document.getElementById("qv-bell-count");
    if (count) {
      count.textContent = String(items.length);
      count.hidden = items.length === 0;
    }
    var list = document.getElementById("qv-bell-list");
    if (!list) {
      list = QV.el("div", { id: "qv-bell-list", class: "qv-bell-list", hidden: true });
      bell.appendChild(list);
      bell.addEventListener("click", function (ev) {
        if (ev.target.closest && ev.target.closest("a")) return;
        list.hidden = !list.hidden;
      });
    }
    QV.fill(list, items.length ? items.map(function (n) {
      var severity = SEVERITIES.indexOf(n.severity) >= 0 ? n.severity : "info";
      return QV.el("a", { href: n.url, class: "qv-bell-item sev-" + severity, dataset: { id: n.id, severity: severity } },
        QV.el("strong", { text: n.title }), QV.el("span", { text: n.message }));
    }) : QV.el("div", { class: "qv-muted", text: "Уведомлений нет" }));
    bell.dataset.loaded = "true";
  }

  function loadBell() {
    if (!document.getElementById("qv-bell")) return Promise.resolve();
    return QV.api("GET", "/api/v1/admin/notifications").then(renderBell).catch(function () {
      var bell = document.getElementById("qv-bell");
      if (bell) bell.dataset.loaded = "failed";
    });
  }

  // Page scripts (deferred, so they run before DOMContentLoaded) hand their start here; each
  // runs once the document is ready, its failure shown on the page. When the menu and every
  // start have settled the body is marked data-ready.
  var starts = [];
  QV.page = function (start) { starts.push(start); };

  var resolveMenu;
  QV.menu = new Promise(function (resolve) { resolveMenu = resolve; });

  document.addEventListener("DOMContentLoaded", function () {
    var menu = loadMenu().then(function (items) { resolveMenu(items); });
    var pages = starts.map(function (start) { return QV.guard(Promise.resolve().then(start)); });
    Promise.all([menu, loadBell()].concat(pages)).then(function () { document.body.dataset.ready = "true"; });
  });
})();
