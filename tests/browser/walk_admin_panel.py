#!/usr/bin/env python3
"""Walks the admin panel of the real binary in headless Chromium as an administrator would: signs
in through /login, then for every row of STEPS opens the row's page through the side menu, saves
a screenshot and the load time, performs the row's action and checks what the page and the API
show. Any console error, uncaught exception or failed load on the way fails the walk. Then signs
in as an operator: the menu holds only the operator's items and /admin/services answers 403.

usage: walk_admin_panel.py CHROMIUM BASE_URL SETUP_JSON OUT_DIR
SETUP_JSON names the accounts and what the test started around the binary (see the gtest case).
Prints the steps as JSON; exit status 0 when every step passed.

A later page adds one row to STEPS and its action and check functions.
"""
import http.cookiejar
import json
import os
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from devtools import drive  # noqa: E402


class StepFailed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise StepFailed(what)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Walk:
    """The browser on the panel, the test's setup and what the steps leave for later steps."""

    def __init__(self, b, base, setup, out_dir):
        self.b, self.base, self.setup, self.out_dir = b, base, setup, out_dir
        self.state = {}

    # ---- the page ----

    def js(self, expr):
        return self.b.js(expr)

    def wait(self, expr, seconds=30):
        self.b.wait(expr, seconds)

    def ready(self):
        self.wait("document.readyState === 'complete' && document.body && document.body.dataset.ready === 'true'")

    def text(self, selector):
        return self.js("(function(){var e=document.querySelector(%s);return e?e.textContent.trim():null;})()"
                       % json.dumps(selector))

    def texts(self, selector):
        return self.js("Array.from(document.querySelectorAll(%s)).map(function(e){return e.textContent.trim();})"
                       % json.dumps(selector))

    def exists(self, selector):
        return self.js("!!document.querySelector(%s)" % json.dumps(selector))

    def fill(self, selector, value):
        """Sets a field as typing would (checkboxes take a bool), with its input and change events."""
        ok = self.js("""(function(){var f=document.querySelector(%s); if(!f) return false;
            if (f.type === 'checkbox') f.checked = %s; else f.value = %s;
            f.dispatchEvent(new Event('input', {bubbles: true}));
            f.dispatchEvent(new Event('change', {bubbles: true})); return true;})()"""
                     % (json.dumps(selector), "true" if value is True else "false", json.dumps(value)))
        expect(ok, "no field " + selector)

    def click(self, selector):
        ok = self.js("(function(){var e=document.querySelector(%s); if(!e) return false; e.click(); return true;})()"
                     % json.dumps(selector))
        expect(ok, "nothing to click at " + selector)

    def navigating(self, start):
        """Runs start (which leaves the page) and waits until the next page is ready."""
        self.js("window.__qv_leaving = true")
        began = time.time()
        start()
        try:
            self.wait("!window.__qv_leaving && document.readyState === 'complete' && document.body "
                      "&& document.body.dataset.ready === 'true'")
        except RuntimeError as e:
            raise StepFailed("%s; the page says %r" % (e, self.alert()))
        return (time.time() - began) * 1000

    def reload(self):
        return self.navigating(lambda: self.js("location.reload(); true"))

    def via_menu(self, path):
        """Opens the page through its side-menu link; the milliseconds until it was ready."""
        selector = "#qv-menu a[href=%s]" % json.dumps(path)
        expect(self.exists(selector), "no menu link to " + path + "; the menu has " + json.dumps(self.menu_links()))
        ms = self.navigating(lambda: self.click(selector))
        here = self.js("location.pathname")
        expect(here == path, "the menu link to %s led to %s" % (path, here))
        return ms

    def menu_links(self):
        return self.js("Array.from(document.querySelectorAll('#qv-menu a')).map(function(a){"
                       "return a.getAttribute('href');})")

    def menu_ids(self):
        return self.js("Array.from(document.querySelectorAll('#qv-menu > [data-menu-id]')).map(function(a){"
                       "return a.dataset.menuId;})")

    def alert(self):
        return self.js("(function(){var a=document.getElementById('qv-alert');"
                       "return a && !a.hidden ? a.textContent : '';})()")

    def wait_text(self, selector, pattern, seconds=30):
        """Waits until the element's text matches the regular expression; its text."""
        self.wait("(function(){var e=document.querySelector(%s);return !!e && new RegExp(%s).test(e.textContent);})()"
                  % (json.dumps(selector), json.dumps(pattern)), seconds)
        return self.text(selector)

    # ---- the API, as the page calls it (session cookie and CSRF token) ----

    def api(self, method, path, body=None):
        """The page's QV.api call: {ok, data} or {ok: false, status, error}."""
        return self.js("QV.api(%s, %s, %s, {raw: true}).then(function(d){return {ok: true, data: d};},"
                       "function(e){return {ok: false, status: e.status, error: e.message};})"
                       % (json.dumps(method), json.dumps(path), json.dumps(body)))

    def api_ok(self, method, path, body=None):
        r = self.api(method, path, body)
        expect(r.get("ok"), "%s %s failed: %s" % (method, path, json.dumps(r, ensure_ascii=False)))
        return r["data"]

    # ---- plain HTTP beside the browser ----

    def cookies(self):
        return {c["name"]: c["value"] for c in self.b.send("Network.getCookies", {"urls": [self.base]})["cookies"]}

    def http(self, method, path, body=None, signed_in=False, form=None):
        """(status, headers, text) of a request made outside the browser, optionally with its session."""
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if signed_in:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies().items())
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=60) as r:
                return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode("utf-8", "replace")

    # ---- signing in ----

    def sign_in(self, account, first=False):
        user, password = self.setup[account]
        url = self.base + "/login?next=" + urllib.parse.quote("/admin/", safe="")
        if first:
            self.b.open(url, "!!document.getElementById('login-form')")
            self.b.send("Network.enable")
            self.b.watch_console()
        else:
            self.navigating_to_login(url)
        self.js("document.querySelector('#login-form [name=username]').value = %s;"
                "document.querySelector('#login-form [name=password]').value = %s; true"
                % (json.dumps(user), json.dumps(password)))
        self.navigating(lambda: self.click("#login-submit"))
        expect(self.js("location.pathname") == "/admin/", "%s did not land on /admin/ but %s: %s"
               % (user, self.js("location.href"), self.js("document.body.innerText.slice(0, 300)")))

    def navigating_to_login(self, url):
        self.js("window.__qv_leaving = true")
        self.js("location.href = %s; true" % json.dumps(url))
        self.wait("!window.__qv_leaving && document.readyState === 'complete' && !!document.getElementById('login-form')")

    def sign_out(self):
        self.js("window.__qv_leaving = true")
        self.click("#qv-signout")
        self.wait("!window.__qv_leaving && document.readyState === 'complete' && !!document.getElementById('login-form')")


# ---- the rows: one action and one check per page ----

def dashboard_action(w):
    status, _, _ = w.http("GET", w.setup["proxied_ok"])
    expect(status == 200, "the proxied request answered %s" % status)
    w.reload()


def dashboard_check(w):
    expect(w.text(".qv-zone[data-zone='admin.dashboard.top'] .demo-zone") == "Demo zone",
           "the sample plugin's zone content is missing")
    expect(w.text("[data-widget-id='demo-widget'] .qv-widget-title") == "Demo widget",
           "the sample plugin's widget is missing")
    shown = w.text("#sum-requests")
    expect(shown is not None and shown.isdigit() and int(shown) >= 1, "the summary shows %r requests" % shown)
    summary = w.api_ok("GET", "/api/v1/admin/monitoring/metrics/summary")
    total = summary["metrics"]["performance"]["total_requests"]
    expect(total >= int(shown), "the API counts %s requests, the page %s" % (total, shown))
    services = len(w.api_ok("GET", "/api/v1/admin/services/list")["services"])
    expect(w.text("#sum-services") == str(services), "the page shows %r services, the API lists %s"
           % (w.text("#sum-services"), services))
    # An operator lands on the page too (no menu item leads there); the figures of
    # administrator-only APIs stay a dash once their requests have had time to answer.
    w.sign_in("operator")
    w.ready()
    w.wait("(window.__qv_t0 = window.__qv_t0 || Date.now()) && Date.now() - window.__qv_t0 > 1500", 10)
    shown = {k: w.text("#sum-" + k) for k in ("requests", "services")}
    errors = w.b.console_errors()
    w.sign_out()
    w.sign_in("admin")
    w.ready()
    expect(shown == {"requests": "—", "services": "—"}, "the operator's dashboard shows %r" % shown)
    expect(not errors, "console errors as operator on the dashboard: %s" % errors)


def routing_action(w):
    w.fill("#rule-form [name=module]", "walk")
    w.fill("#rule-form [name=service]", w.setup["services"]["ok"])
    w.click("#rule-add")
    w.wait("!!document.querySelector('#rules-table tr[data-module=walk]')")


def routing_check(w):
    row = w.texts("#rules-table tr[data-module=walk] td")
    expect(row[:2] == ["walk", w.setup["services"]["ok"]], "the new rule shows as %s" % row)
    expect(w.alert() == "Правило добавлено", "the page said %r" % w.alert())
    rules = w.api_ok("GET", "/api/v1/admin/routing/rules")["rules"]
    expect(any(r["module"] == "walk" and r["service"] == w.setup["services"]["ok"] for r in rules),
           "the API does not list the rule: %s" % rules)
    status, _, text = w.http("GET", "/api/module/walk/through")
    expect(status == 200 and json.loads(text).get("path") == "/through",
           "the proxied request did not follow the rule: %s %s" % (status, text[:200]))


def services_action(w):
    w.wait("!!document.querySelector('#services-table')")
    w.state["all_services"] = w.js("Array.from(document.querySelectorAll('#services-table tr[data-service]'))"
                                   ".map(function(r){return r.dataset.service;})")
    w.fill("#services-status", "healthy")
    w.wait("document.getElementById('services-list').dataset.status === 'healthy'")


def services_check(w):
    names = w.setup["services"]
    expect(names["dead"] in w.state["all_services"], "the dead service is not listed: %s" % w.state["all_services"])
    shown = w.js("Array.from(document.querySelectorAll('#services-table tr[data-service]'))"
                 ".map(function(r){return r.dataset.service;})")
    expect(names["ok"] in shown and names["bad"] in shown and names["dead"] not in shown,
           "status=healthy shows %s" % shown)
    listed = sorted(w.api_ok("GET", "/api/v1/admin/services/list?status=healthy")["services"].keys())
    expect(listed == sorted(shown), "the API lists %s, the page %s" % (listed, shown))


def load_balancing_action(w):
    service = w.setup["services"]["ok"]
    w.wait("!!document.querySelector('select.lb-algorithm[data-service=%s]')" % service)
    w.fill("select.lb-algorithm[data-service=%s]" % service, "weighted_round_robin")
    w.click("button.lb-apply[data-service=%s]" % service)
    w.wait("(function(){var e=document.querySelector('#lb-stats[data-service=%s] [data-field=algorithm]');"
           "return !!e && e.textContent === 'weighted_round_robin';})()" % service)


def load_balancing_check(w):
    service = w.setup["services"]["ok"]
    expect(w.js("document.querySelector('#lb-services tr[data-service=%s]').dataset.algorithm" % service)
           == "weighted_round_robin", "the services table keeps the old algorithm")
    stats = w.api_ok("GET", "/api/v1/admin/load-balancing/statistics?service_name=" + service)["statistics"]
    expect(stats["algorithm"] == "weighted_round_robin", "the statistics say %s" % stats)


def users_action(w):
    w.fill("#user-form [name=username]", "walker")
    w.fill("#user-form [name=password]", "walker-pass-1")
    w.fill("#user-form [name=email]", "walker@example.com")
    w.navigating(lambda: w.click("#user-add"))
    expect(w.exists("#users-table tr[data-username=walker]"), "the new user is not listed")
    w.navigating(lambda: w.click("#users-table tr[data-username=walker] .user-lock"))


def users_check(w):
    expect(w.text("#users-table tr[data-username=walker] .user-locked") == "да", "the user is not shown locked")
    status, _, text = w.http("POST", "/login", form={"username": "walker", "password": "walker-pass-1"})
    expect(status == 200 and "Аккаунт заблокирован администратором" in text,
           "the login page let the locked user in: %s" % status)


def roles_action(w):
    w.fill("#role-form [name=name]", "walk-role")
    w.fill("#role-form [name=description]", "made by the walk-through")
    w.fill("#role-permissions input[data-permission=service_view]", True)
    w.fill("#role-permissions input[data-permission=config_view]", True)
    w.click("#role-add")
    w.wait("!!document.querySelector('#roles-table tr[data-role-name=walk-role]')")


def roles_check(w):
    cells = w.texts("#roles-table tr[data-role-name=walk-role] td")
    expect(cells[0] == "walk-role" and sorted(cells[3].split(", ")) == ["config_view", "service_view"],
           "the role shows as %s" % cells)
    roles = w.api_ok("GET", "/api/v1/admin/roles")["roles"]
    mine = [r for r in roles if r["name"] == "walk-role"]
    expect(len(mine) == 1 and sorted(mine[0]["permissions"]) == ["config_view", "service_view"],
           "the API has %s" % mine)


def plugin_menu(w):
    return "#qv-menu a[data-menu-id=demo-plugin]"


def plugins_action(w):
    expect(w.exists(plugin_menu(w)), "the sample plugin's menu item is missing before the unload")
    w.navigating(lambda: w.click("#plugins-table button[data-plugin=demo][data-action=unload]"))
    w.state["unloaded_menu"] = w.exists(plugin_menu(w))
    w.state["unloaded_api"] = w.api_ok("GET", "/api/v1/admin/plugins?include_available=true")["plugins"]["demo"]["is_loaded"]
    w.navigating(lambda: w.click("#plugins-table button[data-plugin=demo][data-action=load]"))


def plugins_check(w):
    expect(not w.state["unloaded_menu"], "the unloaded plugin's menu item stayed")
    expect(w.state["unloaded_api"] is False, "the API still lists the plugin loaded")
    expect(w.exists(plugin_menu(w)), "the menu item did not come back with the load")
    expect(w.js("document.querySelector('#plugins-table tr[data-plugin=demo]').dataset.loaded") == "true",
           "the page does not show the plugin loaded")
    expect(w.api_ok("GET", "/api/v1/admin/plugins")["plugins"]["demo"]["is_loaded"] is True, "the API disagrees")


def module_menu(w):
    return "#qv-menu a[data-menu-id=demo-main]"


def modules_action(w):
    w.navigating(lambda: w.click("#modules-table button[data-module=demo][data-action=disable]"))
    w.state["stopped_menu"] = w.exists(module_menu(w))
    w.state["stopped_api"] = w.api_ok("GET", "/api/v1/admin/modules")["modules"]["demo"]["is_enabled"]
    w.navigating(lambda: w.click("#modules-table button[data-module=demo][data-action=enable]"))


def modules_check(w):
    expect(not w.state["stopped_menu"], "the stopped module's menu item stayed")
    expect(w.state["stopped_api"] is False, "the API still lists the module enabled")
    expect(w.exists(module_menu(w)), "the menu item did not come back with the start")
    expect(w.js("document.querySelector('#modules-table tr[data-module=demo]').dataset.enabled") == "true",
           "the page does not show the module enabled")


def demo_action(w):
    w.wait("!!document.querySelector('#page-component .demo-card') && !document.getElementById('page-data').hidden")


def demo_check(w):
    expect(w.text("#page-owner") == "demo", "the owner shows as %r" % w.text("#page-owner"))
    expect(w.text("#page-component .demo-card") == "Demo card component", "the component shows %r"
           % w.text("#page-component"))
    shown = w.text("#page-data")
    state = w.api_ok("GET", "/api/demo-module/state")
    expect(shown.startswith("/api/demo-module/state\n") and json.loads(shown.split("\n", 1)[1]).keys() == state.keys(),
           "the endpoint's data shows as %r" % shown)
    expect(w.js("document.querySelectorAll('#page-data *').length") == 0, "the data is not plain text")


# ---- monitoring, settings and containers pages ----

def local_input(offset_seconds):
    """A datetime-local value (the browser's local time) offset from now, as JS builds it."""
    return ("(function(){var d=new Date(Date.now()+%d*1000);function p(n){return String(n).padStart(2,'0');}"
            "return d.getFullYear()+'-'+p(d.getMonth()+1)+'-'+p(d.getDate())+'T'+p(d.getHours())+':'"
            "+p(d.getMinutes())+':'+p(d.getSeconds());})()" % offset_seconds)


def set_time_range(w, start_selector, end_selector, start_offset, end_offset):
    w.fill(start_selector, w.js(local_input(start_offset)))
    w.fill(end_selector, w.js(local_input(end_offset)))


def download(w, selector):
    """Clicks the page's download link; (file name, text) of what the browser saved."""
    w.state["downloads"] = w.state.get("downloads", 0) + 1
    target = os.path.join(w.out_dir, "downloads", "%d" % w.state["downloads"])
    os.makedirs(target, exist_ok=True)
    for old in os.listdir(target):  # left by an earlier run
        os.remove(os.path.join(target, old))
    w.b.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": target}, session=False)
    w.click(selector)
    end = time.time() + 30
    while time.time() < end:
        names = [n for n in os.listdir(target) if not n.endswith(".crdownload")]
        if names and not any(n.endswith(".crdownload") for n in os.listdir(target)):
            with open(os.path.join(target, names[0]), encoding="utf-8") as f:
                return names[0], f.read()
        time.sleep(0.1)
    raise StepFailed("nothing was downloaded from " + selector)


def csv_rows(text):
    import csv
    import io
    return list(csv.reader(io.StringIO(text)))


def href(w, selector):
    return w.js("document.querySelector(%s).getAttribute('href')" % json.dumps(selector))


def logs_action(w):
    w.http("GET", "/api/plugins/demo/fail", signed_in=True)  # an error line in the log
    w.fill("#logs-level", "error")
    set_time_range(w, "#logs-start", "#logs-end", -3600, 1)
    w.click("#logs-apply")
    w.wait("(document.getElementById('logs-list').dataset.query || '').indexOf('end_time=') >= 0")


def logs_check(w):
    levels = w.js("Array.from(document.querySelectorAll('#logs-table tr.qv-log-row')).map(function(r){"
                  "return r.dataset.level;})")
    expect(all(l == "error" for l in levels), "level=error shows the levels %s" % levels)
    query = w.js("document.getElementById('logs-list').dataset.query")
    expect("level=error" in query and "start_time=" in query, "the page asked with %s" % query)
    api = w.api_ok("GET", "/api/v1/admin/logs?limit=200&" + query)
    expect(api["success"] and int(w.text("#logs-total")) == api["total"],
           "the page counts %s, the API %s" % (w.text("#logs-total"), api.get("total")))
    expect(len(levels) == len(api["logs"]), "the page lists %d entries, the API %d" % (len(levels), len(api["logs"])))
    name, text = download(w, "#logs-csv")
    expect(re.match(r"logs_export_\d{8}_\d{6}\.csv$", name), "the download is named %s" % name)
    rows = csv_rows(text)
    if rows:
        expect(rows[0][:2] == ["timestamp", "level"], "the CSV header is %s" % rows[0])
        expect(all(r[1].lower() == "error" for r in rows[1:]), "the CSV holds other levels")
    status, headers, same = w.http("GET", href(w, "#logs-csv"), signed_in=True)
    expect(status == 200 and same == text and headers.get("Content-Type", "").startswith("text/csv"),
           "the export API answers %s %s otherwise" % (status, headers.get("Content-Type")))


def metrics_action(w):
    w.wait("!!document.getElementById('metrics-start')")
    set_time_range(w, "#metrics-start", "#metrics-end", -1800, 0)
    w.click("#metrics-apply")
    w.wait("(document.getElementById('metrics-history').dataset.query || '').indexOf('end_time=') >= 0")


def metrics_check(w):
    summary = w.api_ok("GET", "/api/v1/admin/monitoring/metrics/summary")["metrics"]["performance"]
    shown = w.text("#metrics-summary [data-metric=total_requests] .qv-card-value")
    expect(shown.isdigit() and int(shown) <= summary["total_requests"], "the summary shows %r" % shown)
    query = w.js("document.getElementById('metrics-history').dataset.query")
    history = w.api_ok("GET", "/api/v1/admin/monitoring/metrics/history?" + query)["history"]
    rows = w.js("Array.from(document.querySelectorAll('#metrics-table tr[data-series]')).map(function(r){"
                "return [r.dataset.series, Number(r.dataset.points)];})")
    expect(sorted(map(tuple, rows)) == sorted((k, len(v)) for k, v in history.items()),
           "the page shows %s, the API %s" % (rows, {k: len(v) for k, v in history.items()}))
    name, text = download(w, "#metrics-csv")
    expect(re.match(r"metrics_export_\d+\.csv$", name), "the download is named %s" % name)
    lines = csv_rows(text)
    expect(lines[0] == ["Metric", "Timestamp", "Value", "Labels"], "the CSV header is %s" % lines[:1])
    expect(len(lines) - 1 == sum(len(v) for v in history.values()),
           "the CSV holds %d points, the history %d" % (len(lines) - 1, sum(len(v) for v in history.values())))


def monitoring_action(w):
    w.http("GET", "/api/plugins/demo/fail", signed_in=True)
    w.fill("#monitoring-range", "900")
    w.wait("document.getElementById('monitoring').dataset.range === '900'")


def monitoring_check(w):
    root = w.js("(function(){var d=document.getElementById('monitoring').dataset;return [d.start, d.end];})()")
    start, end = int(root[0]), int(root[1])
    expect(end - start == 900, "the range is %s" % root)
    history = w.api_ok("GET", "/api/v1/admin/monitoring/metrics/history?start_time=%d&end_time=%d" % (start, end))["history"]
    rows = w.js("Array.from(document.querySelectorAll('#monitoring-series-table tr[data-series]')).map(function(r){"
                "return [r.dataset.series, Number(r.dataset.points)];})")
    expect(sorted(map(tuple, rows)) == sorted((k, len(v)) for k, v in history.items()), "the series differ: %s" % rows)
    levels = w.js("Array.from(document.querySelectorAll('#monitoring-errors-table tr[data-level]')).map(function(r){"
                  "return r.dataset.level;})")
    expect(all(l == "error" for l in levels), "the error panel shows %s" % levels)
    logs_href = href(w, "#monitoring-logs-csv")
    api = w.api_ok("GET", "/api/v1/admin/logs?limit=50&" + logs_href.split("?", 1)[1].replace("format=csv&", ""))
    expect(int(w.text("#monitoring-errors-total")) == api["total"] and len(levels) == len(api["logs"]),
           "the page counts %s errors, the API %s" % (w.text("#monitoring-errors-total"), api["total"]))
    alerts = w.api_ok("GET", "/api/v1/admin/monitoring/alerts")["alerts"]
    expect(w.text("#monitoring-cards [data-metric=active_alerts] .qv-card-value") == str(len(alerts)), "alerts differ")
    name, text = download(w, "#monitoring-metrics-csv")
    lines = csv_rows(text)
    expect(name.endswith(".csv") and lines[0] == ["Metric", "Timestamp", "Value", "Labels"]
           and len(lines) - 1 == sum(len(v) for v in history.values()), "the metrics CSV %s holds %d rows" % (name, len(lines)))
    name, text = download(w, "#monitoring-logs-csv")
    rows = csv_rows(text)
    expect(name.endswith(".csv") and all(r[1].lower() == "error" for r in rows[1:]), "the errors CSV %s: %s" % (name, rows[:2]))


def alerts_action(w):
    w.fill("#alert-rule-form [name=name]", "  walk-latency  ")
    w.fill("#alert-rule-form [name=metric_name]", "http_request_duration_seconds")
    w.fill("#alert-rule-form [name=condition]", "gte")
    w.fill("#alert-rule-form [name=threshold]", "2.5")
    w.fill("#alert-rule-form [name=severity]", "critical")
    w.fill("#alert-rule-form [name=description]", "slow <requests>")
    w.click("#alert-rule-add")
    w.wait("!!document.querySelector('#alert-rules-table tr[data-rule-name=walk-latency]')")


def alerts_check(w):
    cells = w.texts("#alert-rules-table tr[data-rule-name=walk-latency] td")
    expect(cells == ["walk-latency", "http_request_duration_seconds", "gte", "2.5", "critical", "да", "slow <requests>"],
           "the rule shows as %s" % cells)
    expect(w.alert() == "Правило «walk-latency» создано", "the page said %r" % w.alert())
    rule = {"name": "walk-latency", "metric_name": "http_request_duration_seconds", "condition": "gte",
            "threshold": 2.5, "severity": "critical", "description": "slow <requests>"}
    again = w.api_ok("POST", "/api/v1/admin/monitoring/alerts/rules", rule)["rule"]
    expect(again["name"] == "walk-latency" and again["threshold"] == 2.5 and again["enabled"] is True,
           "the API keeps %s" % again)
    w.fill("#alert-rule-form [name=condition]", "eq")
    w.js("document.querySelector('#alert-rule-form [name=name]').value = ''; true")
    w.js("document.getElementById('alert-rule-form').requestSubmit(); true")
    # An empty name is refused by the form itself; nothing is sent and the row stays alone.
    expect(len(w.texts("#alert-rules-table tr[data-rule-name]")) == 1, "a nameless rule was listed")


def tracing_action(w):
    status, _, _ = w.http("GET", w.setup["proxied_bad"])
    expect(status == 500, "the failing upstream answered %s" % status)
    w.fill("#traces-status", "ERROR")
    w.wait("document.getElementById('traces-list').dataset.status === 'ERROR'")
    w.wait("!!document.querySelector('#traces-table tr[data-trace-id]')")
    w.click("#traces-table tr[data-trace-id] button.trace-open")
    w.wait("!!document.querySelector('#trace-waterfall tr.qv-waterfall-row')")


def tracing_check(w):
    shown = w.js("Array.from(document.querySelectorAll('#traces-table tr[data-trace-id]')).map(function(r){"
                 "return [r.dataset.traceId, r.dataset.status];})")
    expect(shown and all(s == "error" for _, s in shown), "status=ERROR shows %s" % shown)
    found = w.api_ok("GET", "/api/v1/admin/traces/search?status=ERROR&limit=100")
    expect([t["trace_id"] for t in found["traces"]] == [t for t, _ in shown], "the API finds %s" % found["traces"])
    trace_id = w.js("document.getElementById('trace-details').dataset.traceId")
    expect(trace_id == shown[0][0], "the waterfall is of %s" % trace_id)
    details = w.api_ok("GET", "/api/v1/admin/traces/%s/details" % urllib.parse.quote(trace_id))["trace"]
    codes = [s.get("attributes", {}).get("http.status_code") for s in details["spans"]]
    expect(500 in codes or "500" in codes, "the trace holds no 500 answer: %s" % codes)
    rows = w.js("Array.from(document.querySelectorAll('#trace-waterfall tr.qv-waterfall-row')).map(function(r){"
                "return [r.dataset.spanId, r.dataset.status];})")
    expect([r[0] for r in rows] == [e["span_id"] for e in details["waterfall_data"]] and "error" in [s for _, s in rows],
           "the waterfall shows %s, the API %s" % (rows, details["waterfall_data"]))


def performance_action(w):
    port = w.api_ok("GET", "/api/v1/admin/routing/static-services")["static_services"][w.setup["services"]["ok"]]["port"]
    w.state["latency_url"] = "http://127.0.0.1:%s/health" % port
    w.fill("#benchmark-form [name=url]", w.state["latency_url"])
    w.fill("#benchmark-type", "latency")
    w.fill("#benchmark-form [name=num_requests]", "20")
    w.click("#benchmark-run")
    # The list of runs reloads after the result shows: wait for both.
    w.wait("(function () { var r = document.getElementById('benchmark-result');"
           " return ['completed', 'error'].indexOf(r.dataset.status) >= 0 && !!document.querySelector("
           "'#benchmarks-table tr[data-benchmark-id=\"' + r.dataset.benchmarkId + '\"]'); })()", 120)


def performance_check(w):
    bid = w.js("document.getElementById('benchmark-result').dataset.benchmarkId")
    expect(w.text("#benchmark-status") == "completed", "the test ended %r: %s" % (w.text("#benchmark-status"),
                                                                                  w.text("#benchmark-result")))
    record = w.api_ok("GET", "/api/v1/admin/performance/benchmark/" + bid)["benchmark"]
    expect(record["status"] == "completed" and record["test_type"] == "latency" and record["url"] == w.state["latency_url"],
           "the API has %s" % record)
    total = record["result"]["total_requests"]
    expect(total == 20 and record["result"]["failed_requests"] == 0, "the result is %s" % record["result"])
    expect(w.text("#benchmark-figures tr[data-field=total_requests] td:last-child") == "20",
           "the page shows %r requests" % w.text("#benchmark-figures tr[data-field=total_requests] td:last-child"))
    expect(w.exists("#benchmarks-table tr[data-benchmark-id='%s'][data-status=completed]" % bid), "the run is not listed")


def settings_integrations_action(w):
    w.fill("#channel-form [name=name]", "walk-webhook")
    w.fill("#channel-type", "webhook")
    w.fill("#channel-form [name=url]", "http://127.0.0.1:9/walk-hook")
    w.fill("#channel-form [name=description]", "from the walk-through")
    w.click("#channel-add")
    w.wait("!!document.querySelector('#channels-table tr[data-channel-name=walk-webhook]')")


def settings_integrations_check(w):
    cells = w.texts("#channels-table tr[data-channel-name=walk-webhook] td")
    expect(cells[:4] == ["walk-webhook", "webhook", "http://127.0.0.1:9/walk-hook", "from the walk-through"],
           "the channel shows as %s" % cells)
    expect(w.alert() == "Канал добавлен", "the page said %r" % w.alert())
    channels = w.api_ok("GET", "/api/v1/admin/notification-channels?type=webhook")["channels"]
    mine = [c for c in channels if c["name"] == "walk-webhook"]
    expect(len(mine) == 1 and mine[0]["config"] == {"url": "http://127.0.0.1:9/walk-hook", "timeout": 10},
           "the API has %s" % mine)
    expect(w.exists("#mail-banner") == (w.js("document.getElementById('settings-integrations').dataset.mailReadiness")
                                         != "ready"), "the mail banner disagrees with the readiness")


def settings_action(w):
    current = w.js("document.getElementById('base-settings-form').dataset.logLevel")
    w.state["log_level"] = "WARNING" if current.upper() == "DEBUG" else "DEBUG"
    w.fill("#settings-log-level", w.state["log_level"])
    w.click("#base-settings-save")
    w.wait("document.getElementById('base-settings-form').dataset.logLevel === %s" % json.dumps(w.state["log_level"]))


def settings_check(w):
    expect(w.text("#settings-sections [data-section-id=demo-settings] h2") == "Demo settings",
           "the sample plugin's section is missing: %s" % w.texts("#settings-sections [data-section-id]"))
    hooks = w.api_ok("GET", "/api/v1/admin/hooks")
    expect("admin_settings_sections" in json.dumps(hooks), "the API lists no settings-section hook")
    expect(w.alert() == "Настройки сохранены", "the page said %r" % w.alert())
    settings = w.api_ok("GET", "/api/base/settings")
    expect(settings["log_level"] == w.state["log_level"], "the API reads log_level %r" % settings["log_level"])


def engine_containers():
    """The Docker engine's own list, when the test's engine is named in the environment."""
    host = os.environ.get("QV_TEST_DOCKER_HOST", "")
    if not host.startswith("unix://"):
        return None
    import http.client
    import socket

    class Connection(http.client.HTTPConnection):
        def connect(self):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(host[len("unix://"):])

    c = Connection("localhost", timeout=30)
    c.request("GET", "/containers/json?all=1")
    return json.loads(c.getresponse().read())


def containers_action(w):
    w.fill("#containers-filter", w.setup["container"])


def containers_check(w):
    name = w.setup["container"]
    row = "#containers-table tr[data-container-name='%s']" % name
    expect(w.exists(row), "the container %s is not listed: %s" % (name, w.texts("#containers-table tbody tr")))
    cells = w.texts(row + " td")
    expect(cells[0] == name and "busybox" in cells[2], "the container shows as %s" % cells)
    expect(w.text("#containers-count") == "1" and not w.exists("#containers-message"), "the filter shows %s rows"
           % w.text("#containers-count"))
    listed = engine_containers()
    if listed is not None:
        mine = [c for c in listed if "/" + name in c.get("Names", [])]
        expect(len(mine) == 1 and mine[0]["Labels"].get("qv.walk") == "admin-panel"
               and mine[0]["Id"].startswith(w.js("document.querySelector(%s).dataset.containerId" % json.dumps(row))),
               "the engine lists %s" % mine)


def opens(selector):
    """A page whose actions come with its own API: it renders inside the layout."""
    def check(w):
        expect(w.exists(selector), "the page has no %s" % selector)
        expect(w.alert() == "", "the page reports %r" % w.alert())
    return check


def nothing(w):
    pass


# ---- the Database Studio and the core database page ----

STUDIO_API = "/api/v1/admin/db"
STUDIO_TABLE = "walk_notes"
STUDIO_TITLE = "Заметка о походе"
STUDIO_EDITED = "Заметка о походе — правка"


def studio_q(w, database=None):
    return "datasource_id=core&database=" + urllib.parse.quote(database or w.setup["studio_database"])


def counter(w, selector, attr):
    return int(w.js("Number((document.querySelector(%s) || {dataset: {}}).dataset[%s] || 0)"
                    % (json.dumps(selector), json.dumps(attr))))


def studio_wait_after(w, selector, attr, before, seconds=30):
    w.wait("Number((document.querySelector(%s) || {dataset: {}}).dataset[%s] || 0) > %d"
           % (json.dumps(selector), json.dumps(attr), before), seconds)


def studio_open_database(w, database):
    """Opens a database through the page's form; waits for its context, tables and audit."""
    tables, audit = counter(w, "#studio-tables", "loads"), counter(w, "#studio-audit", "loads")
    w.fill("#studio-database", database)
    w.click("#studio-open")
    studio_wait_after(w, "#studio-tables", "loads", tables)
    w.wait("document.getElementById('studio-context').dataset.database === %s" % json.dumps(database))
    if not w.js("document.getElementById('studio-audit-pane').hidden"):
        studio_wait_after(w, "#studio-audit", "loads", audit)


def studio_open_table(w, table):
    loads = counter(w, "#studio-rows", "loads")
    w.click("button.table-open[data-table=%s]" % table)
    studio_wait_after(w, "#studio-rows", "loads", loads)
    expect(w.js("document.getElementById('studio-rows').dataset.table") == table, "the rows shown are not of " + table)


def studio_sql(w, sql, write=False, schema=False):
    """Runs a statement in the page's console; (status, text) of its result. A statement with a
    flag reloads the tables, rows and audit after its result: `settled` counts past those too."""
    settled = counter(w, "#sql-result", "settled")
    w.fill("#sql-text", sql)
    w.fill("#sql-allow-write", write)
    w.fill("#sql-allow-schema", schema)
    w.click("#sql-run")
    studio_wait_after(w, "#sql-result", "settled", settled)
    return w.js("document.getElementById('sql-result').dataset.status"), w.text("#sql-result")


def studio_row_pk(w, title):
    return w.js("""(function(){var r = Array.from(document.querySelectorAll('#rows-table tbody tr')).find(function(tr){
        var c = tr.querySelector('td[data-column=title]'); return c && c.textContent === %s;});
        return r ? r.dataset.pk : null;})()""" % json.dumps(title))


def studio_save_row(w, fields, done):
    """Fills the open row form, saves it and waits for the rows to be read again."""
    for column, value in fields.items():
        w.fill("#row-form input[data-column=%s]" % column, value)
    writes = counter(w, "#studio-rows", "writes")
    w.click("#row-save")
    studio_wait_after(w, "#studio-rows", "writes", writes)
    expect(w.alert() == done, "the page said %r" % w.alert())


def studio_titles(w):
    return w.texts("#rows-table tbody tr td[data-column=title]")


def studio_api_rows(w, extra=""):
    return w.api_ok("GET", "%s/table/%s/rows?%s&%s" % (STUDIO_API, STUDIO_TABLE, studio_q(w), extra))


def db_studio_action(w):
    platform = w.setup["platform_database"]
    w.wait("document.getElementById('studio-context').dataset.database === %s" % json.dumps(platform))
    # The gateway's own users: read-only, the password column masked.
    studio_open_table(w, "users")
    w.state["studio_passwords"] = w.texts("#rows-table td[data-column=password]")
    w.state["studio_platform_editable"] = w.js("!document.getElementById('row-new').hidden || "
                                               "!!document.querySelector('#rows-table .row-edit')")
    studio_open_database(w, w.setup["studio_database"])
    status, text = studio_sql(w, "CREATE TABLE %s (id INT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(100) NOT NULL, "
                                 "note TEXT NULL) CHARACTER SET utf8mb4" % STUDIO_TABLE, schema=True)
    expect(status == "ok", "the console did not create the table: %s" % text)
    expect(w.exists("#tables-table tr[data-table=%s][data-type=table]" % STUDIO_TABLE), "the new table is not listed")
    studio_open_table(w, STUDIO_TABLE)
    w.click("#row-new")
    studio_save_row(w, {"title": STUDIO_TITLE, "note": "первая"}, "Строка добавлена")
    pk = studio_row_pk(w, STUDIO_TITLE)
    expect(pk, "the inserted row is not shown: %s" % studio_titles(w))
    w.click("#rows-table tr[data-pk='%s'] .row-edit" % pk)
    expect(w.js("document.querySelector('#row-form input[data-column=title]').value") == STUDIO_TITLE,
           "the row form does not hold the row")
    studio_save_row(w, {"title": STUDIO_EDITED}, "Строка изменена (строк: 1)")
    w.state["studio_pk"] = pk
    # Eleven more rows through the console, then pages of ten.
    values = ", ".join("('r%02d')" % i for i in range(1, 12))
    status, text = studio_sql(w, "INSERT INTO %s (title) VALUES %s" % (STUDIO_TABLE, values), write=True)
    expect(status == "ok" and "затронуто: 11" in text, "the console insert says %s: %s" % (status, text))
    loads = counter(w, "#studio-rows", "loads")
    w.fill("#rows-page-size", "10")
    w.click("#rows-apply")
    studio_wait_after(w, "#studio-rows", "loads", loads)
    w.state["studio_page1"] = studio_titles(w)
    loads = counter(w, "#studio-rows", "loads")
    w.click("#rows-next")
    studio_wait_after(w, "#studio-rows", "loads", loads)
    w.state["studio_page2"] = studio_titles(w)
    # The last row goes through the page.
    last = studio_row_pk(w, "r11")
    expect(last, "page 2 shows %s" % w.state["studio_page2"])
    writes = counter(w, "#studio-rows", "writes")
    w.click("#rows-table tr[data-pk='%s'] .row-delete" % last)
    studio_wait_after(w, "#studio-rows", "writes", writes)
    expect(w.alert() == "Строка удалена (строк: 1)", "the page said %r" % w.alert())
    w.state["studio_deleted"] = last


def db_studio_check(w):
    db = w.setup["studio_database"]
    passwords = w.state["studio_passwords"]
    expect(len(passwords) >= 2 and all(p == "********" for p in passwords), "users.password shows as %s" % passwords)
    expect(not w.state["studio_platform_editable"], "the platform database offered row changes")
    # Browsing: the pages of ten before the delete, and what is left now, against the API.
    expect(w.state["studio_page1"] == [STUDIO_EDITED] + ["r%02d" % i for i in range(1, 10)]
           and w.state["studio_page2"] == ["r10", "r11"], "the pages showed %s and %s"
           % (w.state["studio_page1"], w.state["studio_page2"]))
    page = studio_api_rows(w, "page=2&page_size=10")
    expect([r["title"] for r in page["rows"]] == studio_titles(w) == ["r10"] and page["total"] == 11,
           "the API's page 2 is %s (total %s), the page's %s" % (page["rows"], page["total"], studio_titles(w)))
    expect(w.js("document.getElementById('studio-rows').dataset.total") == "11", "the page counts %s rows"
           % w.js("document.getElementById('studio-rows').dataset.total"))
    row = studio_api_rows(w, "filter.id=" + w.state["studio_pk"])["rows"]
    expect(len(row) == 1 and row[0]["title"] == STUDIO_EDITED and row[0]["note"] == "первая", "the API has %s" % row)
    # The console's read, as a table, against the same statement through the API.
    select = "SELECT id, title FROM %s WHERE title LIKE 'Заметка%%'" % STUDIO_TABLE
    status, _ = studio_sql(w, select)
    cells = w.texts("#sql-table tbody td")
    api = w.api_ok("POST", "%s/sql?%s" % (STUDIO_API, studio_q(w)), {"sql": select})["data"]
    expect(status == "ok" and cells == [str(api[0]["id"]), STUDIO_EDITED] and len(api) == 1,
           "the console shows %s, the API %s" % (cells, api))
    # The audit: the page's rows are the API's, the row writes among them.
    items = w.api_ok("GET", STUDIO_API + "/audit?limit=50&datasource_id=core")["items"]
    shown = w.js("Array.from(document.querySelectorAll('#audit-table tr[data-audit-id]')).map(function(r){"
                 "return [Number(r.dataset.auditId), r.dataset.operation, r.dataset.table, r.dataset.success];})")
    expect([s[0] for s in shown] == [i["id"] for i in items], "the audit shows %s, the API %s" % (shown, items))
    mine = [(i["operation"], i["table"], i["success"]) for i in items if i["database"] == db]
    for op, table in [("sql", "sql"), ("insert", STUDIO_TABLE), ("update", STUDIO_TABLE), ("delete", STUDIO_TABLE)]:
        expect((op, table, True) in mine, "no audit record of %s %s: %s" % (op, table, mine))
    db_studio_operator(w)
    # Back as the administrator: the throwaway table goes through the console.
    w.sign_out()
    w.sign_in("admin")
    w.ready()
    w.via_menu("/admin/db-studio")
    studio_open_database(w, db)
    status, text = studio_sql(w, "DROP TABLE " + STUDIO_TABLE, schema=True)
    expect(status == "ok", "the drop says %s" % text)
    expect(not w.exists("#tables-table tr[data-table=%s]" % STUDIO_TABLE), "the dropped table is still listed")
    tables = w.api_ok("GET", "%s/tables?%s" % (STUDIO_API, studio_q(w)))["tables"]
    expect(STUDIO_TABLE not in [t["name"] for t in tables], "the API still lists %s" % tables)
    top = w.api_ok("GET", STUDIO_API + "/audit?limit=1&datasource_id=core")["items"][0]
    expect(top["operation"] == "sql" and top["sql_preview"] == "DROP TABLE " + STUDIO_TABLE and top["success"],
           "the newest audit record is %s" % top)
    expect(w.exists("#audit-table tr[data-audit-id='%s']" % top["id"]), "the page does not list the drop's record")


def db_studio_operator(w):
    """The operator: the same table read-only, a console UPDATE refused with the API's text."""
    db = w.setup["studio_database"]
    w.sign_out()
    w.sign_in("operator")
    w.ready()
    w.via_menu("/admin/db-studio")
    w.wait("!!document.getElementById('studio-context').dataset.database")
    studio_open_database(w, db)
    expect(w.js("document.getElementById('studio-context').dataset.readonly") == "true", "the operator may change rows")
    expect(w.js("document.getElementById('studio-audit-pane').hidden"), "the operator is shown the audit")
    expect(w.js("document.getElementById('sql-allow-write').disabled && document.getElementById('sql-allow-schema').disabled"),
           "the operator is offered the console's write flags")
    studio_open_table(w, STUDIO_TABLE)
    expect(w.js("document.getElementById('row-new').hidden && !document.querySelector('#rows-table .row-edit')"),
           "the operator is offered row changes")
    expect(STUDIO_EDITED in studio_titles(w), "the operator sees %s" % studio_titles(w))
    status, text = studio_sql(w, "UPDATE %s SET title = 'x'" % STUDIO_TABLE)
    expect(status == "error" and w.text("#sql-error") == "DML требует разрешения db_sql_execute",
           "the operator's UPDATE ended %s: %s" % (status, text))
    # The refusal's 400 is the one failed load expected here.
    errors = w.b.console_errors()
    expect(all("400" in e and "/api/v1/admin/db/sql" in e for e in errors), "console errors as operator: %s" % errors)
    rows = studio_api_rows(w, "page_size=500")["rows"]
    expect("x" not in [r["title"] for r in rows] and len(rows) == 11, "the refused UPDATE changed rows: %s" % rows)


def database_action(w):
    w.wait("document.getElementById('core-db-facts').dataset.loaded === 'true' && !!document.getElementById('db-settings-table')")
    w.click("#db-check-run")
    w.wait("document.getElementById('db-check-result').dataset.runs === '1'", 120)
    w.click("#db-test-run")
    w.wait("document.getElementById('db-test-result').dataset.runs === '1'", 60)


def database_check(w):
    name = w.setup["platform_database"]
    expect(w.text("#core-db-name") == name and w.text("#core-db-type") == "mysql", "the page names %s (%s)"
           % (w.text("#core-db-name"), w.text("#core-db-type")))
    facts = dict(w.js("Array.from(document.querySelectorAll('#core-db-facts-table tr[data-field]')).map(function(r){"
                      "return [r.dataset.field, r.querySelector('td').textContent];})"))
    platform = w.api_ok("GET", STUDIO_API + "/platform?datasource_id=core")["platform"]
    expect(facts["database_name"] == platform["database_name"] == name and facts["database_type"] == platform["database_type"]
           and facts["system_reason"] == platform["system_reason"] == "platform" and facts["is_system"] == "да",
           "the facts are %s, the API's %s" % (facts, platform))
    tables = w.api_ok("GET", "%s/tables?%s&type=table" % (STUDIO_API, studio_q(w, name)))["tables"]
    expect(facts["tables"] == str(len(tables)) and "users" in [t["name"] for t in tables],
           "the page counts %s tables, the API %d" % (facts["tables"], len(tables)))
    status, _, text = w.http("POST", "/api/admin/db_check", signed_in=True)
    report = json.loads(text)
    expect(status == 200 and report["success"] is True, "the schema check answers %s %s" % (status, text[:300]))
    expect(w.js("document.getElementById('db-check-result').dataset.status") == "ok"
           and len(w.texts("#db-check-table tr[data-ok=true]")) == report["summary"]["ok"] == report["summary"]["total"],
           "the page shows the check as %s" % w.text("#db-check-result"))
    settings = w.api_ok("GET", "/api/base/db/config")
    expect(w.text("#db-settings-table tr[data-field=password] td") == "********" == settings["password"],
           "the password shows as %r" % w.text("#db-settings-table tr[data-field=password] td"))
    expect(w.text("#db-settings-table tr[data-field=database] td") == name, "the settings name another database")
    tested = w.api_ok("POST", "/api/base/db/test", settings)
    expect(tested["success"] is True and w.js("document.getElementById('db-test-result').dataset.status") == "ok"
           and w.text("#db-test-message") == tested.get("message", "Подключение успешно"), "the test shows %r, the API says %s"
           % (w.text("#db-test-result"), tested))
    expect(w.alert() == "", "the page reports %r" % w.alert())
    # The way into the studio opens the same database there.
    w.navigating(lambda: w.click("#core-db-studio"))
    w.wait("document.getElementById('studio-context').dataset.database === %s" % json.dumps(name))

# ---- settings and integrations: a Grafana integration on a loopback fake, a configuration backup ----

def grafana_fake():
    """A loopback Grafana whose home dashboard answers the bearer "walk-grafana-key"; (server, url)."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            ok = self.path == "/api/dashboards/home" and self.headers.get("Authorization") == "Bearer walk-grafana-key"
            body = b'{"dashboard": {}}' if ok else b"denied"
            self.send_response(200 if ok else 401)
            self.send_header("Content-Type", "application/json" if ok else "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def integrations_row(name):
    return "#integrations-table tr[data-integration-name=%s]" % name


def integrations_backups_action(w):
    settings_integrations_action(w)
    settings_integrations_check(w)  # reads the channel's message before the steps below replace it
    server, url = grafana_fake()
    w.state["grafana_fake"] = server
    w.fill("#integration-form [name=name]", "walk-grafana")
    w.fill("#integration-type", "grafana")
    w.fill("#integration-form [name=api_url]", url)
    w.fill("#integration-form [name=api_key]", "walk-grafana-key")
    w.click("#integration-save")
    w.wait("!!document.querySelector('%s')" % integrations_row("walk-grafana"))
    # Edited as listed (the key masked), then synced: the kept key opens the fake.
    w.click(integrations_row("walk-grafana") + " .integration-edit")
    w.wait("document.querySelector('#integration-form [name=api_key]').value === '********'")
    w.fill("#integration-form [name=description]", "walk edit")
    w.click("#integration-save")
    w.wait("document.getElementById('qv-alert').textContent === 'Интеграция сохранена'"
           " && !!document.querySelector('%s')" % integrations_row("walk-grafana"))
    w.click(integrations_row("walk-grafana") + " .integration-sync")
    # The list reloads after the message shows: wait for both.
    w.wait("document.getElementById('qv-alert').textContent === 'Grafana синхронизирована'"
           " && !!document.querySelector('%s[data-sync-status=success]')" % integrations_row("walk-grafana"))
    w.state["grafana_alert"] = w.alert()
    w.fill("#backup-type", "config")
    w.fill("#backup-form [name=description]", "walk backup")
    w.click("#backup-create")
    w.wait("/^Резервная копия создана: /.test(document.getElementById('qv-alert').textContent)"
           " && !!document.querySelector('#backups-table tr[data-backup-type=config][data-status=completed]')")
    w.state["backup_name"] = w.js("document.querySelector('#backups-table tr[data-backup-type=config]').dataset.backupName")
    w.state["backup_cells"] = w.texts("#backups-table tr[data-backup-name='%s'] td" % w.state["backup_name"])
    w.click("#backups-table tr[data-backup-name='%s'] .backup-delete" % w.state["backup_name"])
    w.wait("document.getElementById('qv-alert').textContent === 'Резервная копия удалена'"
           " && !document.querySelector(\"#backups-table tr[data-backup-name='%s']\")" % w.state["backup_name"])
    w.wait("!!document.querySelector('#system-health-table tr[data-component=mail]')")


def integrations_backups_check(w):
    w.state.pop("grafana_fake").shutdown()
    expect(w.state["grafana_alert"] == "Grafana синхронизирована", "the sync said %r" % w.state["grafana_alert"])
    cells = w.texts(integrations_row("walk-grafana") + " td")
    expect(cells[:2] == ["walk-grafana", "grafana"] and cells[3] == "********" and cells[5] == "success",
           "the integration shows as %s" % cells)
    listed = [i for i in w.api_ok("GET", "/api/v1/admin/integrations?type=grafana")["integrations"]
              if i["name"] == "walk-grafana"]
    expect(len(listed) == 1 and listed[0]["config"]["api_key"] == "********" and listed[0]["description"] == "walk edit"
           and listed[0]["sync_status"] == "success" and listed[0]["last_sync"], "the API has %s" % listed)
    name = w.state["backup_name"]
    cells = w.state["backup_cells"]
    expect(name.startswith("config_") and cells[:3] == [name, "config", "completed"] and cells[5] == "walk backup",
           "the backup showed as %s" % cells)
    left = [b for b in w.api_ok("GET", "/api/v1/admin/backups?type=config")["backups"] if b["backup_name"] == name]
    expect(not left, "the deleted backup is still listed: %s" % left)
    health = w.api_ok("GET", "/api/v1/admin/system/health")["health"]
    shown = w.js("document.querySelector('#system-health-table tr[data-component=mail]').dataset.state")
    expect(health["ready"] is True and shown == health["mail"], "the page shows mail %r, the API %s" % (shown, health))


# ---- /admin/automation ----

def automation_receiver():
    """A webhook receiver on loopback: records each request's path, headers and body, answers 200."""
    import http.server
    import threading
    got = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            got.append({"path": self.path, "headers": dict(self.headers), "body": body.decode("utf-8")})
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, got


def automation_action(w):
    server, got = automation_receiver()
    try:
        w.fill("#key-form [name=name]", "walk-key")
        w.fill("#key-type", "public")
        w.click("#key-add")
        w.wait("!!document.querySelector('#new-key-value') && "
               "!!document.querySelector('#keys-table tr[data-key-name=walk-key]')")
        w.state["walk_key"] = w.text("#new-key-value")
        w.state["walk_key_alert"] = w.alert()
        w.reload()
        w.wait("!!document.querySelector('#keys-table tr[data-key-name=walk-key]')")
        w.state["walk_key_after_reload"] = {"shown": w.exists("#new-key-value"),
                                            "row": w.texts("#keys-table tr[data-key-name=walk-key] td")}
        w.fill("#webhook-form [name=name]", "walk-hook")
        w.fill("#webhook-form [name=url]", "http://127.0.0.1:%d/walk-hook" % server.server_address[1])
        w.fill("#webhook-form [name=event_types]", "deployment_started")
        w.fill("#webhook-form [name=retry_count]", "1")
        w.fill("#webhook-form [name=timeout]", "5")
        w.click("#webhook-add")
        w.wait("!!document.querySelector('#webhooks-table tr[data-hook-name=walk-hook]')")
        w.fill("#deploy-form [name=service_name]", "walk-svc")
        w.fill("#deploy-form [name=image_tag]", "v1")
        w.click("#deploy-run")
        w.wait("!!document.querySelector('#deploy-result') && !!document.getElementById('deploy-result').dataset.deploymentId")
        w.state["walk_deploy"] = {"id": w.text("#deploy-result"), "alert": w.alert(), "received": list(got)}
        w.click("#webhooks-table tr[data-hook-name=walk-hook] [data-show-log]")
        w.wait("!!document.querySelector('#deliveries-table tr[data-event=deployment_started][data-success=\"1\"]')")
        w.state["walk_log"] = w.texts("#deliveries-table tr[data-event=deployment_started] td")
        w.click("#webhooks-table tr[data-hook-name=walk-hook] button.danger")
        w.wait("!document.querySelector('#webhooks-table tr[data-hook-name=walk-hook]') && "
               "!document.querySelector('#deliveries-table')")
        w.click("#keys-table tr[data-key-name=walk-key] button.danger")
        w.wait("!document.querySelector('#keys-table tr[data-key-name=walk-key]')")
    finally:
        server.shutdown()
        server.server_close()


def automation_check(w):
    key = w.state["walk_key"]
    expect(re.fullmatch(r"[0-9a-f]{64}", key or ""), "the new key shows as %r" % key)
    expect(w.state["walk_key_alert"] == "Сохраните ключ - он больше не будет показан",
           "the page said %r" % w.state["walk_key_alert"])
    after = w.state["walk_key_after_reload"]
    expect(not after["shown"] and after["row"][:3] == ["walk-key", key[:8], "public"],
           "after a reload the key shows as %s" % after)
    deploy = w.state["walk_deploy"]
    expect(re.fullmatch(r"walk-svc-\d{14}", deploy["id"] or ""), "the deployment id shows as %r" % deploy["id"])
    expect(deploy["alert"] == "Развертывание walk-svc:v1 запущено", "the page said %r" % deploy["alert"])
    expect(len(deploy["received"]) == 1, "the receiver got %s" % deploy["received"])
    sent = json.loads(deploy["received"][0]["body"])
    expect(sent["event_type"] == "deployment_started" and
           sent["data"] == {"service_name": "walk-svc", "image_tag": "v1", "environment": "production"},
           "the receiver got %s" % sent)
    expect(w.state["walk_log"][:4] == ["deployment_started", "1", "200", "да"], "the log shows %s" % w.state["walk_log"])
    hooks = w.api_ok("GET", "/api/v1/admin/webhooks")["webhooks"]
    keys = w.api_ok("GET", "/api/v1/admin/api-keys")["keys"]
    expect(not [h for h in hooks if h["name"] == "walk-hook"], "the webhook is still listed: %s" % hooks)
    expect(not [k for k in keys if k["name"] == "walk-key"], "the key is still listed: %s" % keys)
    expect(w.alert() == "Удалено", "the page said %r" % w.alert())


# ---- /admin/security: the lockout form, then the security area over its admin API ----

def security_from(w, address, method, path, body=None):
    """(status, text) of a request sent from another loopback address."""
    import http.client
    u = urllib.parse.urlsplit(w.base)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=60, source_address=(address, 0))
    try:
        c.request(method, path, body=None if body is None else json.dumps(body),
                  headers={} if body is None else {"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        c.close()


def security_loaded(w, part):
    return w.js("document.getElementById(%s).dataset.loaded || ''" % json.dumps(part))


def security_after(w, part, before, selector_js):
    """Waits until the part drew again after `before` and selector_js (a JS expression) holds."""
    w.wait("(document.getElementById(%s).dataset.loaded || '') !== %s && (%s)"
           % (json.dumps(part), json.dumps(before), selector_js))


def security_action(w):
    w.wait("!!document.querySelector('#lockout-form') && document.getElementById('lockout-form').dataset.maxAttempts")
    w.fill("#lockout-form [name=max_attempts]", "5")
    w.click("#lockout-save")
    w.wait("document.getElementById('lockout-form').dataset.maxAttempts === '5'")
    w.reload()
    w.wait("['ip-lists', 'waf-rules', 'security-events', 'protection-stats'].every(function(id){"
           "return !!document.getElementById(id).dataset.loaded;})")
    st = w.state["security"] = {}
    page, other, third = w.setup["proxied_ok"], "127.0.0.2", "127.0.0.3"
    st["before"] = security_from(w, other, "GET", page)[0]

    # A deny entry for the other address and a body rule, both through the forms.
    before = security_loaded(w, "ip-lists")
    w.fill("#ip-form [name=ip_address]", other)
    w.fill("#ip-form [name=list_type]", "blacklist")
    w.fill("#ip-form [name=description]", "walk-through")
    w.click("#ip-add")
    security_after(w, "ip-lists", before, "!!document.querySelector(\"#ip-table tr[data-ip='%s'][data-list-type=blacklist]\")"
                   % other)
    st["ip_alert"] = w.alert()
    before = security_loaded(w, "waf-rules")
    for name, value in (("name", "walk-body-rule"), ("rule_type", "custom"), ("pattern", "walk-forbidden-[0-9]+"),
                        ("match_location", "body"), ("action", "block"), ("severity", "high")):
        w.fill("#rule-form [name=%s]" % name, value)
    w.click("#rule-save")
    row = "#rules-table tr[data-rule-name=walk-body-rule]"
    security_after(w, "waf-rules", before, "!!document.querySelector(%s)" % json.dumps(row))
    st["rule_alert"] = w.alert()
    # Edited: a priority through the same form.
    w.click(row + " .rule-edit")
    w.fill("#rule-form [name=priority]", "7")
    before = security_loaded(w, "waf-rules")
    w.click("#rule-save")
    security_after(w, "waf-rules", before, "(function(){var r=document.querySelector(%s);"
                   "return !!r && r.children[6].textContent === '7';})()" % json.dumps(row))
    st["edit_alert"] = w.alert()
    st["rule_id"] = int(w.js("document.querySelector(%s).dataset.ruleId" % json.dumps(row)))

    st["denied"] = security_from(w, other, "GET", page)
    st["waf"] = w.http("POST", page, body={"note": "walk-forbidden-42"})[0::2]
    st["waf_other_body"] = w.http("POST", page, body={"note": "walk-allowed"})[0]

    # The refusal's event (written in the background) shows under the address filter; resolved.
    w.fill("#events-filter [name=ip_address]", other)
    w.fill("#events-filter [name=resolved]", "no")
    found = "!!document.querySelector(\"#events-table tr[data-ip='%s'][data-event-type=ip_access_denied]\")" % other
    deadline = time.time() + 30
    while True:
        before = security_loaded(w, "security-events")
        w.click("#events-apply")
        security_after(w, "security-events", before, "true")
        if w.js(found) or time.time() > deadline:
            break
        time.sleep(0.2)
    expect(w.js(found), "no ip_access_denied event for %s: %s" % (other, w.texts("#events-table tbody tr")))
    st["event_id"] = int(w.js("document.querySelector(\"#events-table tr[data-ip='%s'][data-event-type=ip_access_denied]\")"
                              ".dataset.eventId" % other))
    before = security_loaded(w, "security-events")
    w.click("#events-table tr[data-event-id='%d'] .event-resolve" % st["event_id"])
    security_after(w, "security-events", before, "!document.querySelector(\"#events-table tr[data-event-id='%d']\")"
                   % st["event_id"])
    st["resolve_alert"] = w.alert()
    # The body rule's event, queued after the refusal's, written by the same writer.
    deadline = time.time() + 30
    while True:
        waf = w.api_ok("GET", "/api/v1/admin/security/events?event_type=waf_rule_triggered&ip_address=127.0.0.1")["events"]
        st["waf_events"] = [e for e in waf if (e.get("metadata") or {}).get("rule_id") == st["rule_id"]]
        if st["waf_events"] or time.time() > deadline:
            break
        time.sleep(0.2)

    # A temporary block through the page, then the unblock.
    w.fill("#block-form [name=ip_address]", third)
    w.fill("#block-form [name=duration_seconds]", "600")
    w.click("#block-submit")
    w.wait("document.getElementById('block-result').dataset.state === 'blocked'")
    st["blocked_text"] = w.text("#block-result")
    st["blocked"] = security_from(w, third, "GET", page)
    w.click("#unblock-submit")
    w.wait("document.getElementById('block-result').dataset.state === 'unblocked'")
    st["unblocked"] = security_from(w, third, "GET", page)[0]

    # The validator: an attack refused with its type, ordinary text passing. The refusal is an
    # answer 400, which the browser logs as a failed load: that one entry is expected.
    w.fill("#validate-input", json.dumps({"q": "x' OR 1=1"}))
    w.click("#validate-submit")
    w.wait("document.getElementById('validate-result').dataset.state === 'refused'")
    st["refused"] = [w.text("#validate-result"), w.js("document.getElementById('validate-result').dataset.attackType")]
    errors = w.b.console_errors()
    expect(all("400" in e and "security-protection/validate" in e for e in errors) and len(errors) <= 1,
           "console errors besides the refused validation: %s" % errors)
    w.fill("#validate-input", json.dumps({"q": "Tom & Jerry", "tags": ["C#", "a--b", "filesystem", "(optional)"]}))
    w.click("#validate-submit")
    w.wait("document.getElementById('validate-result').dataset.state === 'valid'")
    st["valid"] = w.text("#validate-result")

    # The rule and the entry deleted from the page, so no later step meets them.
    before = security_loaded(w, "waf-rules")
    w.click(row + " .rule-delete")
    security_after(w, "waf-rules", before, "!document.querySelector(%s)" % json.dumps(row))
    before = security_loaded(w, "ip-lists")
    w.click("#ip-table tr[data-ip='%s'] .ip-delete" % other)
    security_after(w, "ip-lists", before, "!document.querySelector(\"#ip-table tr[data-ip='%s']\")" % other)
    st["after"] = security_from(w, other, "GET", page)[0]


def security_check(w):
    expect(w.js("document.querySelector('#lockout-form [name=max_attempts]').value") == "5",
           "after a reload the form shows %r" % w.js("document.querySelector('#lockout-form [name=max_attempts]').value"))
    lockout = w.api_ok("GET", "/api/v1/admin/auth/settings/lockout")
    expect(lockout["data"]["max_attempts"] == 5, "the API has %s" % lockout)

    st = w.state["security"]
    expect(st["before"] == 200 and st["after"] == 200, "127.0.0.2 before the entry / after its removal: %s / %s"
           % (st["before"], st["after"]))
    expect([st["ip_alert"], st["rule_alert"], st["edit_alert"], st["resolve_alert"]]
           == ["IP добавлен в список", "Правило добавлено", "Правило сохранено", "Событие отмечено решённым"],
           "the page said %s" % [st["ip_alert"], st["rule_alert"], st["edit_alert"], st["resolve_alert"]])
    status, text = st["denied"]
    expect(status == 403 and json.loads(text).get("message") == "IP address is blacklisted",
           "the denied address got %s %s" % (status, text[:200]))
    status, text = st["waf"]
    expect(status == 403 and json.loads(text).get("message") == "Request blocked by WAF rule" and st["waf_other_body"] == 200,
           "the body rule: %s %s, another body %s" % (status, text[:200], st["waf_other_body"]))
    status, text = st["blocked"]
    expect(status == 403 and json.loads(text).get("message") == "IP address is temporarily blocked"
           and st["unblocked"] == 200 and st["blocked_text"].startswith("IP 127.0.0.3 заблокирован до "),
           "the temporary block: %s %s, unblocked %s, page %r" % (status, text[:200], st["unblocked"], st["blocked_text"]))
    expect(st["refused"] == ["q: Обнаружена попытка SQL injection (sql_injection)", "sql_injection"]
           and st["valid"] == "Данные валидны", "the validator showed %s / %r" % (st["refused"], st["valid"]))

    # What the API holds: the event resolved, the rule edited then gone, the entry gone.
    events = w.api_ok("GET", "/api/v1/admin/security/events?ip_address=127.0.0.2&event_type=ip_access_denied")["events"]
    mine = [e for e in events if e["id"] == st["event_id"]]
    expect(len(mine) == 1 and mine[0]["resolved"] is True and mine[0]["resolved_at"], "the API has %s" % mine)
    waf = st["waf_events"]
    expect(len(waf) == 1 and waf[0]["severity"] == "high" and waf[0]["description"] == "WAF rule triggered: walk-body-rule"
           and waf[0]["request_method"] == "POST", "the body rule's events: %s" % waf)
    rules = w.api_ok("GET", "/api/v1/admin/security/waf-rules")["rules"]
    expect(all(r["name"] != "walk-body-rule" for r in rules), "the rule is still listed: %s" % rules)
    entries = w.api_ok("GET", "/api/v1/admin/security/ip-lists")["entries"]
    expect(all(e["ip_address"] != "127.0.0.2" for e in entries), "the entry is still listed: %s" % entries)
    stats = w.api_ok("GET", "/api/v1/admin/security-protection/stats")["stats"]
    shown = w.text("#protection-stats-table tr[data-field='ddos_protection.max_connections_per_ip'] td:last-child")
    expect(shown == str(stats["ddos_protection"]["max_connections_per_ip"]), "the page shows %r, the API %s" % (shown, stats))


# ---- API Explorer ----

def explorer_op(method, path):
    """JS: the Swagger UI block of the operation."""
    return ("Array.from(document.querySelectorAll('#swagger-ui .opblock.opblock-%s')).find(function(e){"
            "var p=e.querySelector('.opblock-summary-path');return !!p && p.getAttribute('data-path')===%s;})"
            % (method, json.dumps(path)))


def explorer_loaded(w):
    """Waits until Swagger UI has shown the document the selectors ask for; the number of
    operations it lists (a long list is drawn only around the visible part, so not counted in
    the page)."""
    w.wait("!!document.getElementById('api-explorer').dataset.loaded && "
           "!!document.querySelector('#swagger-ui .information-container, #swagger-ui .info')", 60)
    return w.js("(function(){var s=window.qvSwagger.specSelectors, methods=s.validOperationMethods();"
                "return s.taggedOperations().valueSeq().reduce(function(n, tag){return n + tag.get('operations')"
                ".filter(function(o){return methods.indexOf(o.get('method')) >= 0;}).size;}, 0);})()")


def explorer_reveal(w, method, path):
    """Scrolls down the list, as a reader would, until Swagger UI draws the operation; its JS."""
    op = explorer_op(method, path)
    drawn = ("(function(){var i=document.querySelectorAll('#swagger-ui .operations-virtual__item');"
             "return i.length ? i[0].dataset.index + '-' + i[i.length-1].dataset.index : '';})()")
    w.js("document.scrollingElement.scrollTo(0, 0); true")
    while not w.js("!!(%s)" % op):
        before = w.js(drawn)
        moved = w.js("(function(){var s=document.scrollingElement, top=s.scrollTop;"
                     "s.scrollBy(0, Math.round(innerHeight * 0.7)); return s.scrollTop !== top;})()")
        expect(before and moved, "Swagger UI lists no %s %s" % (method.upper(), path))
        w.wait("!!(%s) || %s !== %s" % (op, drawn, json.dumps(before)))
    return op


def explorer_select(w, selector, value):
    w.fill(selector, value)
    return explorer_loaded(w)


def explorer_document(w):
    q = w.js("new URLSearchParams({scope: document.getElementById('api-explorer-scope').value,"
             "source: document.getElementById('api-explorer-source').value,"
             "mode: document.getElementById('api-explorer-mode').value}).toString()")
    return w.api_ok("GET", "/api/v1/admin/openapi.json?" + q)


def operation_count(doc):
    return sum(len(item) for item in doc.get("paths", {}).values())


def explorer_try(w, method, path):
    """Runs the operation through "Try it out"; the status it shows."""
    op = explorer_reveal(w, method, path)
    # The summary's button opens the operation; the row around it takes no clicks.
    w.js("(function(){var e=%s;e.scrollIntoView();e.querySelector('.opblock-summary-control').click();"
         "return true;})()" % op)
    w.wait("!!(%s).querySelector('.try-out__btn')" % op)
    w.js("(%s).querySelector('.try-out__btn').click(); true" % op)
    w.wait("!!(%s).querySelector('button.execute')" % op)
    w.js("(%s).querySelector('button.execute').click(); true" % op)
    w.wait("!!(%s).querySelector('.live-responses-table tr.response .response-col_status')" % op, 60)
    return w.js("(%s).querySelector('.live-responses-table tr.response .response-col_status').textContent.trim()" % op)


def explorer_audit_successes(w):
    d = w.api_ok("GET", "/api/v1/admin/data-security/audit/logs?event_type=api_explorer_execute&limit=1000")
    return len([l for l in d.get("logs", []) if l.get("result") == "success"
                and l.get("resource_id") == "/api/v1/admin/menu/reload"])


def swagger_page_alone(w, path):
    """Opens a stand-alone Swagger page: it renders, and every request went to this server."""
    w.js("window.__qv_leaving = true")
    w.js("location.href = %s; true" % json.dumps(path))
    w.wait("!window.__qv_leaving && document.readyState === 'complete' && "
           "document.querySelectorAll('#swagger-ui .opblock').length > 0", 60)
    urls = w.js("[location.href].concat(performance.getEntriesByType('resource').map(function(e){return e.name;}))")
    outside = [u for u in urls if not u.startswith(w.base + "/")]
    expect(not outside, "%s loaded from elsewhere: %s" % (path, outside))
    expect(w.exists(".swagger-public-banner a[href^='/admin/api-explorer']"), "%s has no banner" % path)
    w.b.screenshot(os.path.join(w.out_dir, "swagger_%s.png" % re.sub(r"[^a-z]+", "_", path).strip("_")))


def api_explorer_action(w):
    explorer_loaded(w)
    w.state["explorer_audits"] = explorer_audit_successes(w)
    shown = explorer_select(w, "#api-explorer-source", "plugin")
    want = explorer_document(w)
    expect(shown == operation_count(want), "source plugin shows %s operations, the document holds %s"
           % (shown, operation_count(want)))
    shown = explorer_select(w, "#api-explorer-scope", "public")
    expect(shown >= 1 and w.js("!!(%s)" % explorer_op("get", "/module/demo/hello")),
           "the public plugin operations show %s blocks" % shown)
    explorer_select(w, "#api-explorer-scope", "admin")
    explorer_select(w, "#api-explorer-source", "all")
    w.state["explorer_get"] = explorer_try(w, "get", "/v1/admin/openapi/context")
    w.state["explorer_post"] = explorer_try(w, "post", "/v1/admin/menu/reload")
    w.b.screenshot(os.path.join(w.out_dir, "admin_api_explorer_try.png"))
    # The menu reload drops the items modules add from code until they start again: the demo
    # module starts again, so later rows find the menu as it was.
    w.api_ok("POST", "/api/v1/admin/modules/demo/disable")
    w.api_ok("POST", "/api/v1/admin/modules/demo/enable")


def api_explorer_check(w):
    expect(w.texts("#api-explorer-gates-table tbody tr td:first-child")
           == ["swagger_static", "openapi_overlays", "fr100_must_coverage"],
           "the gates are %s" % w.texts("#api-explorer-gates-table tbody tr"))
    expect(w.js("document.querySelector('tr[data-gate=swagger_static]').dataset.ok") == "true",
           "the Swagger files are reported missing")
    expect(w.state["explorer_get"] == "200" and w.state["explorer_post"] == "200",
           "Try it out answered %s and %s" % (w.state["explorer_get"], w.state["explorer_post"]))
    # The audit row is written after the reply, off the request's thread.
    w.wait("QV.api('GET', '/api/v1/admin/data-security/audit/logs?event_type=api_explorer_execute&limit=1000')"
           ".then(function(d){return (d.logs||[]).filter(function(l){return l.result==='success' && "
           "l.resource_id==='/api/v1/admin/menu/reload';}).length === %d;})" % (w.state["explorer_audits"] + 1))
    expect(w.alert() == "", "the page reports %r" % w.alert())
    swagger_page_alone(w, "/api/docs/public")
    swagger_page_alone(w, "/api/v1/admin/docs/standalone")
    # The operator: no "Try it out", and no operation the role may not call.
    w.navigating(lambda: w.js("location.href = '/admin/'; true"))
    w.sign_out()
    w.sign_in("operator")
    w.ready()
    w.via_menu("/admin/api-explorer")
    shown = explorer_loaded(w)
    doc = explorer_document(w)
    denied = [p for p, item in doc["paths"].items() for op in item.values() if op.get("x-access") == "denied"]
    expect(not denied and shown == operation_count(doc) and shown > 0,
           "the operator sees %s operations; the document holds %s, denied %s" % (shown, operation_count(doc), denied))
    w.js("document.querySelector('#swagger-ui .opblock .opblock-summary-control').click(); true")
    w.wait("!!document.querySelector('#swagger-ui .opblock.is-open .opblock-body')")
    expect(not w.exists("#swagger-ui .try-out__btn"), "the operator is offered Try it out")
    w.b.screenshot(os.path.join(w.out_dir, "operator_api_explorer.png"))
    w.sign_out()
    w.sign_in("admin")
    w.ready()


# ---- service operations and container actions (the walk's busybox container on the test engine) ----

def service_ops_row(w):
    return "#registry-table tr[data-service=%s]" % json.dumps(w.setup["container_service"])


def service_ops_action(w):
    row = service_ops_row(w)
    w.wait("!!document.querySelector(%s)" % json.dumps(row + " button[data-manage]"))
    w.click(row + " button[data-manage]")
    w.wait("!!document.getElementById('service-log-follow')")
    w.click("#service-log-follow")
    w.wait_text("#service-log", "walk-line")
    w.click("#service-log-stop")
    w.fill("#service-scale [name=replicas]", "2")
    w.click("#service-scale button[type=submit]")
    w.wait("document.getElementById('service-result').dataset.op === 'scale'", 120)
    # Discovery lists the replica on its next pass (every 30 s): read the list again until then.
    deadline = time.time() + 150
    while w.js("(function(){var r=document.querySelector(%s);return r?r.dataset.endpoints:null;})()"
               % json.dumps(row)) != "2":
        expect(time.time() < deadline, "the service still shows %s" % w.texts(row + " td"))
        time.sleep(2)
        loads = w.js("document.getElementById('registry-services').dataset.loads")
        w.click("#registry-reload")
        w.wait("document.getElementById('registry-services').dataset.loads !== %s" % json.dumps(loads))


def service_ops_check(w):
    service = w.setup["container_service"]
    expect(w.text("#service-result-text") == "Сервис масштабирован до 2 реплик"
           and w.js("document.getElementById('service-result').dataset.ok") == "true",
           "the scale showed %r" % w.text("#service-result"))
    lines = w.text("#service-log").splitlines()
    expect(any(l.endswith(" walk-line") for l in lines), "the followed log shows %s" % lines)
    expect(w.text("#service-log-state") == "Поток закрыт", "the log stream is %r" % w.text("#service-log-state"))
    replica = service + "-1"
    expect(replica in w.text(service_ops_row(w)), "the replica is not shown: %s" % w.texts(service_ops_row(w) + " td"))
    endpoints = w.api_ok("GET", "/api/v1/admin/load-balancing/services")["services"][service]["endpoints"]
    hosts = sorted(e["endpoint"].rsplit(":", 1)[0] for e in endpoints)
    expect(hosts == sorted(["127.0.0.1", replica]), "the API lists %s" % endpoints)
    listed = engine_containers()
    if listed is not None:
        mine = [c for c in listed if "/" + replica in c.get("Names", [])]
        expect(len(mine) == 1 and mine[0]["State"] == "running"
               and mine[0]["Labels"].get("gateway.service") == service, "the engine lists %s" % mine)


def container_row(w):
    return "#containers-table tr[data-container-name='%s']" % w.setup["container"]


def container_act(w, action, status):
    loads = w.js("document.getElementById('containers-table').dataset.loads || ''")
    w.click(container_row(w) + " button[data-action=%s]" % action)
    w.wait("(document.getElementById('containers-table').dataset.loads || '') !== %s" % json.dumps(loads), 60)
    shown = w.text(container_row(w) + " .qv-container-status")
    expect(shown == status, "after %s the row shows %r; the page says %r" % (action, shown, w.alert()))
    listed = w.api_ok("GET", "/api/admin/containers/list")["containers"]
    mine = [c for c in listed if c["name"] == w.setup["container"]]
    expect(len(mine) == 1 and mine[0]["status"] == status, "after %s the API lists %s" % (action, mine))
    return w.alert()


def containers_ops_action(w):
    containers_action(w)
    containers_check(w)
    w.state["container_stop"] = container_act(w, "stop", "exited")
    w.state["container_start"] = container_act(w, "start", "running")
    w.click(container_row(w) + " button[data-view=resources]")
    w.wait("document.getElementById('container-panel').dataset.view === 'resources'", 60)


def containers_ops_check(w):
    name = w.setup["container"]
    expect(w.state["container_stop"] == "Остановить: %s — выполнено" % name
           and w.state["container_start"] == "Запустить: %s — выполнено" % name,
           "the page said %r, %r" % (w.state["container_stop"], w.state["container_start"]))
    expect(w.text("#containers-count") == "1", "the filter shows %s rows" % w.text("#containers-count"))
    memory = w.text("#res-memory")
    expect(memory is not None and memory.isdigit(), "the resources show memory %r" % memory)
    listed = engine_containers()
    if listed is not None:
        mine = [c for c in listed if "/" + name in c.get("Names", [])]
        expect(len(mine) == 1 and mine[0]["State"] == "running", "the engine lists %s" % mine)


# ---- service databases: a loopback fake service publishing its database file, bound to a new
# MariaDB database through the setup form, its SQL validated and installed, then unbound ----

SVCDB_API = "/api/v1/admin"


def svcdb_wait(w, node, name, count):
    w.wait("Number(document.getElementById(%s).dataset.%s || '0') >= %d" % (json.dumps(node), name, count), 60)


def svcdb_count(w, node, name):
    return int(w.js("Number(document.getElementById(%s).dataset.%s || '0')" % (json.dumps(node), name)))


def service_databases_action(w):
    service, database = w.setup["db_service"], w.setup["service_database"]
    svcdb_wait(w, "svcdb-bindings", "loads", 1)
    svcdb_wait(w, "svcdb-database-names", "loads", 1)
    loads = svcdb_count(w, "svcdb-bindings", "loads")
    w.fill("#svcdb-service", service)
    w.fill("#svcdb-action", "create")
    w.fill("#svcdb-datasource", "core")
    w.fill("#svcdb-database", database)
    w.fill("#svcdb-charset", "utf8mb4")
    w.click("#svcdb-setup-submit")
    svcdb_wait(w, "svcdb-setup-result", "results", 1)
    svcdb_wait(w, "svcdb-bindings", "loads", loads + 1)
    w.state["svcdb_setup"] = w.text("#svcdb-setup-result")
    w.state["svcdb_rows"] = w.texts("#svcdb-bindings-table tr[data-service=%s] td" % json.dumps(service))
    # Validation of typed SQL: the forbidden statement by its number.
    w.fill("#svcdb-work-service", service)
    w.fill("#svcdb-sql", "CREATE TABLE walk_svc (id INT); DROP TABLE walk_svc")
    w.click("#svcdb-validate")
    svcdb_wait(w, "svcdb-output", "results", 1)
    w.state["svcdb_errors"] = w.texts("#svcdb-errors li")
    w.state["svcdb_types"] = w.texts("#svcdb-statements tbody tr td:nth-child(2)")
    # The install of the service's own file.
    w.fill("#svcdb-sql", "")
    w.click("#svcdb-install")
    svcdb_wait(w, "svcdb-output", "results", 2)
    w.state["svcdb_install"] = w.text("#svcdb-output p")
    w.state["svcdb_results"] = w.js("Array.from(document.querySelectorAll('#svcdb-results tbody tr')).map(function(r){"
                                    "return [r.querySelector('td').textContent, r.dataset.success];})")
    w.state["svcdb_bound"] = w.api_ok("GET", SVCDB_API + "/services/%s/database" % service)["database"]
    # Unbound from its row.
    loads = svcdb_count(w, "svcdb-bindings", "loads")
    w.click("#svcdb-bindings-table tr[data-service=%s] button[data-action=unbind]" % json.dumps(service))
    svcdb_wait(w, "svcdb-bindings", "loads", loads + 1)


def service_databases_check(w):
    service, database = w.setup["db_service"], w.setup["service_database"]
    expect(w.state["svcdb_setup"] == "Сервис %s привязан к core/%s (mysql)" % (service, database),
           "the setup said %r" % w.state["svcdb_setup"])
    bound = w.state["svcdb_bound"]
    expect(bound and bound["database_name"] == database and bound["datasource_id"] == "core",
           "the API bound %s" % bound)
    expect(w.state["svcdb_rows"][:5] == [str(bound["id"]), service, "core", database, "mysql"],
           "the bindings row is %s" % w.state["svcdb_rows"])
    expect(w.state["svcdb_errors"] == ["Предложение 2: операция DROP запрещена"] and w.state["svcdb_types"] == ["CREATE", "DROP"],
           "validation shows %s / %s" % (w.state["svcdb_errors"], w.state["svcdb_types"]))
    expect(w.state["svcdb_install"] == "Установка выполнена"
           and w.state["svcdb_results"] == [["CREATE TABLE walk_items (id INT, note VARCHAR(40))", "true"],
                                            ["INSERT INTO walk_items VALUES (1, 'Привет')", "true"]],
           "the install shows %r %s" % (w.state["svcdb_install"], w.state["svcdb_results"]))
    rows = w.api_ok("POST", STUDIO_API + "/sql?datasource_id=core&database=" + database,
                    {"sql": "SELECT id, note FROM walk_items"})
    expect([[r["id"], r["note"]] for r in rows.get("rows", rows.get("data", []))] == [[1, "Привет"]],
           "the installed table holds %s" % rows)
    after = w.api_ok("GET", SVCDB_API + "/services/%s/database" % service)["database"]
    expect(after is None and not w.exists("#svcdb-bindings-table tr[data-service=%s]" % json.dumps(service)),
           "after unbinding the API has %s" % after)
    expect(w.alert() == "Привязка %s удалена" % service, "the page reports %r" % w.alert())


# ---- system settings, web settings and the bell ----

def system_settings_loaded(w):
    return w.js("document.getElementById('system-settings-list').dataset.loaded || ''")


def system_settings_action(w):
    before = system_settings_loaded(w)
    w.fill("#system-setting-form [name=key]", "walk.beta_enabled")
    w.fill("#system-setting-form [name=value]", "yes")
    w.fill("#system-setting-form [name=value_type]", "boolean")
    w.fill("#system-setting-form [name=category]", "walk")
    w.fill("#system-setting-form [name=description]", "made by <the walk>")
    w.click("#system-setting-save")
    w.wait("(document.getElementById('system-settings-list').dataset.loaded || '') !== %s" % json.dumps(before))
    w.wait_text("#qv-alert", "сохранена")
    before = system_settings_loaded(w)
    w.fill("#system-settings-category", "walk")
    w.click("#system-settings-apply")
    w.wait("(document.getElementById('system-settings-list').dataset.loaded || '') !== %s" % json.dumps(before))


def system_settings_check(w):
    rows = w.js("Array.from(document.querySelectorAll('#system-settings-table tbody tr[data-key]'))"
                ".map(function(r){return r.dataset.key;})")
    expect(rows == ["walk.beta_enabled"], "the filtered list shows %s" % rows)
    cells = w.texts("#system-settings-table tr[data-key='walk.beta_enabled'] td")
    expect(cells[1:6] == ["true", "boolean", "walk", "made by <the walk>", "нет"], "the row shows %s" % cells)
    expect(w.alert() == "Настройка «walk.beta_enabled» сохранена", "the page said %r" % w.alert())
    got = w.api_ok("GET", "/api/v1/admin/settings/walk.beta_enabled")
    expect(got["value"] is True, "the API reads %r" % got)
    listed = [s for s in w.api_ok("GET", "/api/v1/admin/settings?category=walk")["settings"]]
    expect(len(listed) == 1 and listed[0]["value_type"] == "boolean", "the API lists %s" % listed)


def web_settings_loaded(w):
    return w.js("document.getElementById('web-settings-form').dataset.loaded || ''")


def web_settings_action(w):
    expect(w.js("document.getElementById('web-settings-warning').hidden"), "the warning shows before any change")
    w.state["web_before"] = w.api_ok("GET", "/api/v1/admin/settings/web")["web"]
    before = web_settings_loaded(w)
    w.fill("#web-settings-form [name=public_api_access_mode]", "api_key_required")
    w.fill("#web-settings-key", "")
    w.click("#web-settings-save")
    w.wait("(document.getElementById('web-settings-form').dataset.loaded || '') !== %s" % json.dumps(before))


def web_settings_check(w):
    try:
        expect(w.js("!document.getElementById('web-settings-warning').hidden"), "no warning while no key is chosen")
        expect(w.alert() == "Настройки web сохранены. Restart для смены портов.", "the page said %r" % w.alert())
        got = w.api_ok("GET", "/api/v1/admin/settings/web")
        expect(got["misconfiguration"] is True and got["web"]["public_api_access_mode"] == "api_key_required",
               "the API reads %s" % got)
        expect(all(k["key_type"] == "public" for k in got["public_keys"]), "the keys offered: %s" % got["public_keys"])
        options = w.js("Array.from(document.querySelectorAll('#web-settings-key option')).map(function(o){return o.value;})")
        expect(options == [""] + [str(k["id"]) for k in got["public_keys"]], "the key list offers %s" % options)
    finally:
        # The public API stays open for the rest of the walk.
        w.api_ok("PUT", "/api/v1/admin/settings/web", {"public_api_access_mode":
                                                      w.state["web_before"]["public_api_access_mode"]})


def bell_items(w):
    return w.js("Array.from(document.querySelectorAll('#qv-bell-list a.qv-bell-item')).map(function(a){"
                "return {id: a.dataset.id, severity: a.dataset.severity, href: a.getAttribute('href'),"
                "cls: a.className, title: a.querySelector('strong').textContent};})")


def bell_action(w):
    w.wait("document.getElementById('qv-bell').dataset.loaded === 'true'")
    w.click("#qv-bell")
    w.wait("!document.getElementById('qv-bell-list').hidden")


def bell_check(w):
    api = w.api_ok("GET", "/api/v1/admin/notifications")["data"]
    shown = bell_items(w)
    expect([i["id"] for i in shown] == [n["id"] for n in api["notifications"]],
           "the bell shows %s, the API %s" % (shown, api["notifications"]))
    expect(w.text("#qv-bell-count") == str(api["count"]), "the badge says %r" % w.text("#qv-bell-count"))
    for item, n in zip(shown, api["notifications"]):
        expect(item["href"] == n["url"] and "sev-" + n["severity"] in item["cls"].split(), "the item %s for %s" % (item, n))
    ids = [i["id"] for i in shown]
    expect(any(i.startswith("readiness:api_explorer:") for i in ids), "no failing API Explorer gate: %s" % ids)
    page = w.http("GET", "/admin/settings-integrations", signed_in=True)[2]
    readiness = re.search(r'id="settings-integrations" data-mail-readiness="([^"]*)"', page).group(1)
    mail = [i for i in ids if i.startswith("readiness:mail:")]
    expect(mail == ([] if readiness == "ready" else ["readiness:mail:" + ("unavailable" if readiness == "unavailable"
                                                                          else "degraded")]),
           "mail readiness %s, items %s" % (readiness, mail))
    for url in sorted({i["href"] for i in shown}):
        status = w.http("GET", url.split("#")[0], signed_in=True)[0]
        expect(status == 200, "the link %s answers %s" % (url, status))
    first = shown[0]["href"]
    w.navigating(lambda: w.click("#qv-bell-list a.qv-bell-item"))
    expect(w.js("location.pathname + location.hash") == first, "the first item led to %s" % w.js("location.href"))

    # An auditor's bell: alerts at most, no system item.
    roles = w.api_ok("GET", "/api/v1/admin/roles")["roles"]
    if not any(r["name"] == "walk-auditor" for r in roles):
        role = w.api_ok("POST", "/api/v1/admin/roles", {"name": "walk-auditor", "role_type": "auditor"})["role"]
        w.api_ok("POST", "/api/v1/admin/users/add", {"username": "walk-auditor", "password": "auditor-pass-1",
                                                     "email": "auditor@example.com", "role_id": role["id"]})
    w.setup["auditor"] = ["walk-auditor", "auditor-pass-1"]
    w.sign_out()
    w.sign_in("auditor")
    w.ready()
    try:
        expect(w.js("document.getElementById('qv-bell').dataset.loaded") == "true", "the auditor's bell did not load")
        theirs = bell_items(w)
        expect(all(i["id"].startswith("alert:") for i in theirs), "the auditor's bell holds %s" % theirs)
        api = w.api_ok("GET", "/api/v1/admin/notifications")["data"]
        expect(all(n["type"] == "alert" for n in api["notifications"]), "the auditor's API lists %s" % api)
        errors = w.b.console_errors()
        expect(not errors, "console errors as auditor: %s" % errors)
    finally:
        w.sign_out()
        w.sign_in("admin")
        w.ready()


# page, action, check
# ---- the configuration page ----

def config_total(w):
    return int(w.js("document.getElementById('config-history').dataset.total || '-1'"))


def config_after(w, before, added, message):
    """Waits until the history lists `added` more versions and the page says `message`."""
    w.wait("document.getElementById('config-history').dataset.total === %s" % json.dumps(str(before + added)))
    w.wait_text("#qv-alert", "^" + re.escape(message) + "$")


def config_action(w):
    # Import: the current file as exported (secrets masked) with another name, picked in the form.
    before = config_total(w)
    expect(before >= 0, "the history did not load")
    current = json.loads(w.http("GET", "/api/v1/admin/config/export?format=json", signed_in=True)[2])
    w.state["config_before"] = current
    current.setdefault("app", {})["name"] = "Walk import"
    w.js("""(function(){var dt = new DataTransfer();
        dt.items.add(new File([%s], 'walk-import.json', {type: 'application/json'}));
        document.getElementById('config-import-file').files = dt.files; return true;})()"""
         % json.dumps(json.dumps(current, ensure_ascii=False)))
    w.click("#config-import-submit")
    config_after(w, before, 2, "Конфигурация успешно импортирована")
    w.state["config_imported"] = w.api_ok("GET", "/api/v1/admin/config/export?format=json")
    # Roll back to version 1 after the confirmation.
    w.state["config_total"] = config_total(w) + 2
    if not w.exists("#config-history-table tr[data-version='1']"):
        w.click("#config-next")  # version 1 is on a later page once there are many
        w.wait("!!document.querySelector(\"#config-history-table tr[data-version='1']\")")
    w.click("#config-history-table tr[data-version='1'] .config-rollback")
    expect(w.text("#config-confirm-text") == "Откатить конфигурацию к версии 1?",
           "the confirmation says %r" % w.text("#config-confirm-text"))
    w.click("#config-confirm-yes")
    config_after(w, w.state["config_total"] - 2, 2, "Конфигурация восстановлена до версии 1")
    w.click("#config-history-table tr[data-version] .config-show")
    w.wait("!!document.getElementById('config-yaml').dataset.version")


def config_check(w):
    total = w.state["config_total"]
    expect(w.state["config_imported"]["app"]["name"] == "Walk import", "the import wrote %s" % w.state["config_imported"])
    rows = w.js("Array.from(document.querySelectorAll('#config-history-table tr[data-version]')).slice(0, 2)"
                ".map(function(r){return Array.from(r.cells).slice(0, 3).map(function(c){return c.textContent;});})")
    expect(rows == [[str(total), "restore", "Откат к версии 1"],
                    [str(total - 1), "update", "Автоматическое сохранение перед откатом"]],
           "the two new versions show as %s" % rows)
    expect(w.text("#config-yaml-title") == "Версия %d" % total, "the YAML view is of %r" % w.text("#config-yaml-title"))
    expect("app:" in w.text("#config-yaml") and "********" in w.text("#config-yaml"),
           "the YAML view shows %r" % w.text("#config-yaml")[:300])
    history = w.api_ok("GET", "/api/v1/admin/config/history?limit=2")
    expect([h["version"] for h in history["history"]] == [total, total - 1] and history["total"] == total,
           "the API lists %s" % history)
    # The file holds version 1 again; secrets masked alike in both.
    version_1 = w.api_ok("GET", "/api/v1/admin/config/history/1")["config"]
    now = w.api_ok("GET", "/api/v1/admin/config/export?format=json")
    expect(now == version_1 and now.get("app", {}).get("name") != "Walk import", "the file holds %s" % now)
    name, text = download(w, "#config-export-current a[data-format=json]")
    expect(name == "config_vcurrent.json" and json.loads(text) == now, "the download was %s" % name)
    w.b.screenshot(os.path.join(w.out_dir, "admin_config_rolled_back.png"))


# ---- updates: a check against the fake registry (a release blocked with its reason), a dry-run
# install of an offered module release followed to its end and into the history, the gates ----

UPDATES_API = "/api/v1/admin/updates"


def dataset_count(w, node, name):
    """A counter a page keeps in an element's data attribute (loads, done ...); 0 before the first."""
    return int(w.js("Number(document.getElementById(%s).dataset.%s || '0')" % (json.dumps(node), name)))


def dataset_wait(w, node, name, count, seconds=60):
    w.wait("Number(document.getElementById(%s).dataset.%s || '0') >= %d" % (json.dumps(node), name, count), seconds)


def updates_action(w):
    module = w.setup["updates_module"]
    for node in ("updates-result", "updates-gates", "updates-jobs", "updates-installed"):
        dataset_wait(w, node, "loads", 1)
    checks = dataset_count(w, "updates-result", "loads")
    w.fill("#updates-channel", "stable")
    w.click("#updates-check")
    dataset_wait(w, "updates-result", "loads", checks + 1)
    w.state["updates_blocked"] = w.js(
        "Array.from(document.querySelectorAll('#updates-blocked-table tr[data-artifact=%s]')).map(function(r){"
        "return [r.dataset.version, r.querySelector('.updates-block-reason').textContent];})" % json.dumps(module))
    w.state["updates_gates"] = w.js("Array.from(document.querySelectorAll('#updates-gates-table tr[data-gate]'))"
                                    ".map(function(r){return r.dataset.gate;})")
    done = dataset_count(w, "updates-job", "done")
    w.click("#updates-compatible-table button.updates-install[data-artifact=%s][data-version='1.1.0']" % json.dumps(module))
    dataset_wait(w, "updates-job", "done", done + 1)
    job = w.js("document.getElementById('updates-job').dataset.id")
    w.state["updates_job"] = job
    w.state["updates_job_status"] = w.text("#updates-job-status")
    w.state["updates_job_row"] = w.js("(function(){var r=document.querySelector('#updates-jobs-table tr[data-id=%s]');"
                                      "return r ? r.dataset.status : null;})()" % json.dumps(job))
    w.state["updates_installed_row"] = w.texts("#updates-installed-table tr[data-job=%s] td" % json.dumps(job))


def updates_check(w):
    module, job = w.setup["updates_module"], w.state["updates_job"]
    expect(w.state["updates_blocked"] == [["2.0.0", "Требуется ядро >= 99.0.0"]],
           "the blocked releases show %s" % w.state["updates_blocked"])
    expect(w.alert() == "Установка %s 1.1.0: задача %s поставлена в очередь" % (module, job), "the page says %r" % w.alert())
    expect(w.state["updates_job_status"] == "completed: Dry-run завершен: install module:%s@1.1.0" % module,
           "the job shows %r" % w.state["updates_job_status"])
    expect(w.state["updates_job_row"] == "completed", "the jobs list shows the job as %r" % w.state["updates_job_row"])
    expect(w.state["updates_installed_row"][:4] == [module, "module", "1.1.0", job],
           "the history row is %s" % w.state["updates_installed_row"])
    got = w.api_ok("GET", UPDATES_API + "/jobs/" + job)["job"]
    expect(got["status"] == "completed" and got["progress_percent"] == 100, "the API has the job %s" % got)
    history = w.api_ok("GET", UPDATES_API + "/history/installed")["items"]
    expect(any(i["source_job_id"] == job and i["version"] == "1.1.0" for i in history), "the API history is %s" % history)
    gates = [g["id"] for g in w.api_ok("GET", UPDATES_API + "/readiness")["gates"]]
    expect(w.state["updates_gates"] == gates and gates[:2] == ["config", "db_tables"] and len(gates) == 5,
           "the page lists the gates %s, the API %s" % (w.state["updates_gates"], gates))


# ---- market: a search, a card opened, a dry run and the install of a first-party module of the
# fake registry followed to its end, a source policy added; then the page read-only for an operator ----

MARKET_API = "/api/v1/admin/market"


def market_action(w):
    module = w.setup["market_module"]
    for node in ("market-catalog", "market-policies", "market-history", "market-events"):
        dataset_wait(w, node, "loads", 1)
    loads = dataset_count(w, "market-catalog", "loads")
    w.fill("#market-q", "market")
    w.click("#market-search")
    dataset_wait(w, "market-catalog", "loads", loads + 1)
    w.state["market_found"] = w.js("Array.from(document.querySelectorAll('#market-catalog-table tr[data-artifact-id]'))"
                                   ".map(function(r){return r.dataset.artifactId;})")
    cards = dataset_count(w, "market-card", "loads")
    w.click("#market-catalog-table tr[data-artifact-id=%s] .market-open" % json.dumps(module))
    dataset_wait(w, "market-card", "loads", cards + 1)
    w.state["market_card_title"] = w.text("#market-card-title")
    results = dataset_count(w, "market-report", "results")
    w.click("#market-dry-run")
    dataset_wait(w, "market-report", "results", results + 1)
    w.state["market_report"] = {
        "state": w.js("document.getElementById('market-report').dataset.state"),
        "source": w.text("#market-report-fields tr[data-field=source] td"),
        "notes": w.texts("#market-report-notes li")}
    # The install answers with its job; the page follows it to its end, then reloads the lists.
    history = dataset_count(w, "market-history", "loads")
    w.click("#market-install")
    w.wait("['completed', 'failed'].indexOf(document.getElementById('market-job').dataset.status) >= 0", 60)
    dataset_wait(w, "market-history", "loads", history + 1)
    dataset_wait(w, "market-events", "loads", 2)
    w.state["market_job"] = w.js("document.getElementById('market-job').dataset.jobId")
    w.state["market_job_status"] = w.js("document.getElementById('market-job').dataset.status")
    w.state["market_install_alert"] = w.alert()
    policies = dataset_count(w, "market-policies", "loads")
    w.fill("#market-policy-host", "https://Mirror.Walk.Example:8443/x")
    w.fill("#market-policy-type", "any")
    w.click("#market-policy-add")
    dataset_wait(w, "market-policies", "loads", policies + 1)


def market_check(w):
    module, job = w.setup["market_module"], w.state["market_job"]
    expect(w.state["market_found"] == [module], "the search found %s" % w.state["market_found"])
    expect(w.state["market_card_title"] == "Walk market module", "the card shows %r" % w.state["market_card_title"])
    report = w.state["market_report"]
    host = w.setup["registry"].split("//", 1)[1].split("/", 1)[0]
    expect(report["state"] == "ok" and report["source"] == host + " · first_party"
           and "Выполнена предварительная оценка влияния установки." in report["notes"],
           "the dry-run report shows %s" % report)
    expect(w.state["market_install_alert"] == "Установка поставлена в очередь", "the install said %r"
           % w.state["market_install_alert"])
    expect(w.state["market_job_status"] == "completed", "the job ended %r" % w.state["market_job_status"])
    got = w.api_ok("GET", MARKET_API + "/jobs/" + job)["job"]
    expect(got["status"] == "completed" and got["artifact_id"] == module and got["payload"]["market"]["source_type"]
           == "first_party", "the API has the job %s" % got)
    expect(w.exists("#market-jobs-table tr[data-job-id=%s]" % json.dumps(job)), "the history does not list " + job)
    expect(w.exists("#market-events-table tr[data-action='market.install'][data-result=allowed]"),
           "the events show no allowed install")
    expect(w.alert() == "Правило для mirror.walk.example:8443 сохранено", "the page says %r" % w.alert())
    expect(w.exists("#market-policies-table tr[data-host='mirror.walk.example:8443'][data-enabled=true]"),
           "the policy is not listed")
    policies = w.api_ok("GET", MARKET_API + "/source-policies")["items"]
    expect(any(p["host"] == "mirror.walk.example:8443" and p["artifact_type"] == "any" for p in policies),
           "the API lists %s" % policies)
    # An operator reads the same page without any control that changes something.
    w.sign_out()
    w.sign_in("operator")
    w.ready()
    w.via_menu("/admin/market")
    dataset_wait(w, "market-policies", "loads", 1)
    dataset_wait(w, "market-catalog", "loads", 1)
    cards = dataset_count(w, "market-card", "loads")
    w.click("#market-catalog-table tr[data-artifact-id=%s] .market-open" % json.dumps(module))
    dataset_wait(w, "market-card", "loads", cards + 1)
    shown = {s: w.exists(s) for s in ("#market-read-only", "#market-dry-run", "#market-install", "#market-trust-form",
                                       "#market-policy-form", "#market-rollback-form", ".market-policy-toggle")}
    read_only = w.js("document.getElementById('market').dataset.readOnly")
    listed = w.exists("#market-policies-table tr[data-host='mirror.walk.example:8443']")
    errors = w.b.console_errors()
    w.sign_out()
    w.sign_in("admin")
    w.ready()
    expect(read_only == "true" and shown == {"#market-read-only": True, "#market-dry-run": False,
                                             "#market-install": False, "#market-trust-form": False,
                                             "#market-policy-form": False, "#market-rollback-form": False,
                                             ".market-policy-toggle": False},
           "the operator's page is read-only %r with %s" % (read_only, shown))
    expect(listed, "the operator does not see the policy")
    expect(not errors, "console errors as operator on the market: %s" % errors)


STEPS = [
    ("/admin/", dashboard_action, dashboard_check),
    ("/admin/services", services_action, services_check),
    ("/admin/services", service_ops_action, service_ops_check),
    ("/admin/routing", routing_action, routing_check),
    ("/admin/load-balancing", load_balancing_action, load_balancing_check),
    ("/admin/containers", containers_ops_action, containers_ops_check),
    ("/admin/db-studio", db_studio_action, db_studio_check),
    ("/admin/database", database_action, database_check),
    ("/admin/service-databases", service_databases_action, service_databases_check),
    ("/admin/api-explorer", api_explorer_action, api_explorer_check),
    ("/admin/automation", automation_action, automation_check),
    ("/admin/users", users_action, users_check),
    ("/admin/roles", roles_action, roles_check),
    # Plugins before modules: a plugin's load or unload reloads the menus, which drops the items
    # modules registered from code until the module starts again.
    ("/admin/plugins", plugins_action, plugins_check),
    ("/admin/modules", modules_action, modules_check),
    ("/admin/demo", demo_action, demo_check),
    ("/admin/updates", updates_action, updates_check),
    ("/admin/logs", logs_action, logs_check),
    ("/admin/monitoring", monitoring_action, monitoring_check),
    ("/admin/security", security_action, security_check),
    ("/admin/alerts", alerts_action, alerts_check),
    ("/admin/metrics", metrics_action, metrics_check),
    ("/admin/config", config_action, config_check),
    ("/admin/tracing", tracing_action, tracing_check),
    ("/admin/performance", performance_action, performance_check),
    ("/admin/settings-integrations", integrations_backups_action, integrations_backups_check),
    ("/admin/market", market_action, market_check),
    ("/admin/settings", settings_action, settings_check),
    ("/admin/settings", system_settings_action, system_settings_check),
    ("/admin/settings", web_settings_action, web_settings_check),
    ("/admin/settings", bell_action, bell_check),
]


def slug(path):
    """/admin/load-balancing -> load_balancing; /admin/ -> dashboard"""
    return re.sub(r"[^a-z0-9]+", "_", path[len("/admin"):].strip("/").lower()) or "dashboard"


def run_step(w, steps, page, action, check):
    record = {"page": page}
    steps.append(record)
    if page == "/admin/" and w.js("location.pathname") == "/admin/":
        record["load_ms"] = round(w.reload())
    else:
        record["load_ms"] = round(w.via_menu(page))
    w.b.screenshot(os.path.join(w.out_dir, "admin_%s.png" % slug(page)))
    errors = w.b.console_errors()
    expect(not errors, "console errors on opening %s: %s" % (page, errors))
    action(w)
    check(w)
    errors = w.b.console_errors()
    expect(not errors, "console errors on %s: %s" % (page, errors))
    record["ok"] = True


def operator_walk(w, steps):
    record = {"page": "operator"}
    steps.append(record)
    w.sign_out()
    w.sign_in("operator")
    w.ready()
    ids = w.menu_ids()
    record["menu"] = ids
    expect(ids == w.setup["operator_menu"], "the operator's menu is %s, not %s" % (ids, w.setup["operator_menu"]))
    status, _, text = w.http("GET", "/admin/services", signed_in=True)
    expect(status == 403 and text == "Недостаточно прав", "the operator got %s %r from /admin/services" % (status, text))
    errors = w.b.console_errors()
    expect(not errors, "console errors as operator: %s" % errors)
    # Every page the operator's menu offers opens and settles for a role that may mostly only read.
    opened = []
    for link in w.menu_links():
        if not link or not link.startswith("/admin/") or link in opened:
            continue
        if w.http("GET", link, signed_in=True)[0] == 404:
            continue  # the sample plugin's item names a page the plugin does not serve
        w.via_menu(link)
        errors = w.b.console_errors()
        expect(not errors, "console errors as operator on %s: %s" % (link, errors))
        opened.append(link)
    record["opened"] = opened
    record["ok"] = True


def main():
    chromium, base, setup_file, out_dir = sys.argv[1:5]
    with open(setup_file) as f:
        setup = json.load(f)
    only = set(filter(None, os.environ.get("QV_WALK_ONLY", "").split(",")))

    def walk(b, steps):
        w = Walk(b, base, setup, out_dir)
        w.sign_in("admin", first=True)
        w.ready()
        for page, action, check in STEPS:
            if only and page not in only:
                continue
            try:
                run_step(w, steps, page, action, check)
            except Exception as e:
                raise StepFailed("%s: %s" % (page, e))
        operator_walk(w, steps)

    return drive(chromium, os.path.join(out_dir, "admin_last.png"), walk)


if __name__ == "__main__":
    sys.exit(main())
