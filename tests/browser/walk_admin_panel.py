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


def security_action(w):
    w.wait("!!document.querySelector('#lockout-form') && document.getElementById('lockout-form').dataset.maxAttempts")
    w.fill("#lockout-form [name=max_attempts]", "5")
    w.click("#lockout-save")
    w.wait("document.getElementById('lockout-form').dataset.maxAttempts === '5'")
    w.reload()


def security_check(w):
    expect(w.js("document.querySelector('#lockout-form [name=max_attempts]').value") == "5",
           "after a reload the form shows %r" % w.js("document.querySelector('#lockout-form [name=max_attempts]').value"))
    lockout = w.api_ok("GET", "/api/v1/admin/auth/settings/lockout")
    expect(lockout["data"]["max_attempts"] == 5, "the API has %s" % lockout)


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


# page, action, check
STEPS = [
    ("/admin/", dashboard_action, dashboard_check),
    ("/admin/services", services_action, services_check),
    ("/admin/services", service_ops_action, service_ops_check),
    ("/admin/routing", routing_action, routing_check),
    ("/admin/load-balancing", load_balancing_action, load_balancing_check),
    ("/admin/containers", containers_ops_action, containers_ops_check),
    ("/admin/db-studio", nothing, opens("#db-studio")),
    ("/admin/database", nothing, opens("#core-db-name")),
    ("/admin/service-databases", nothing, opens("#service-databases")),
    ("/admin/api-explorer", nothing, opens("#api-explorer")),
    ("/admin/automation", nothing, opens("#automation")),
    ("/admin/users", users_action, users_check),
    ("/admin/roles", roles_action, roles_check),
    # Plugins before modules: a plugin's load or unload reloads the menus, which drops the items
    # modules registered from code until the module starts again.
    ("/admin/plugins", plugins_action, plugins_check),
    ("/admin/modules", modules_action, modules_check),
    ("/admin/demo", demo_action, demo_check),
    ("/admin/updates", nothing, opens("#updates")),
    ("/admin/logs", logs_action, logs_check),
    ("/admin/monitoring", monitoring_action, monitoring_check),
    ("/admin/security", security_action, security_check),
    ("/admin/alerts", alerts_action, alerts_check),
    ("/admin/metrics", metrics_action, metrics_check),
    ("/admin/config", nothing, opens("#config")),
    ("/admin/tracing", tracing_action, tracing_check),
    ("/admin/performance", performance_action, performance_check),
    ("/admin/settings-integrations", settings_integrations_action, settings_integrations_check),
    ("/admin/market", nothing, opens("#market")),
    ("/admin/settings", settings_action, settings_check),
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
