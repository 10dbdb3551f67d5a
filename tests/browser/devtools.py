"""A headless Chromium driven over the DevTools pipe (fds 3 and 4), so the browser tests need
only the standard library."""
import base64
import json
import os
import subprocess
import tempfile
import time


class Browser:
    def __init__(self, chromium, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # Chromium reads commands on fd 3 and writes replies on fd 4 (set after fork; close_fds
        # would close them again, and the pipe ends are not inheritable otherwise).
        def child_fds():
            # Through spare copies: a pipe end may already sit on fd 3 or 4, and dup2 onto
            # itself would keep its close-on-exec flag.
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1000,1400",
             "about:blank"],
            close_fds=False, preexec_fn=child_fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buf = b""
        self.next_id = 0
        self.session = None
        self.events = []  # events received while waiting for replies (console, exceptions, ...)

    def send(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                chunk = os.read(self.from_chrome, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium closed the pipe")
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\0", 1)
            reply = json.loads(raw)
            if "method" in reply and "id" not in reply:
                self.events.append(reply)
                continue
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def open(self, url, ready):
        """Opens url in a new tab and waits until the page has loaded and `ready` holds."""
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Page.navigate", {"url": url})
        self.wait("document.readyState === 'complete' && (%s)" % ready, 20)

    def watch_console(self):
        """Records console errors, uncaught exceptions and failed loads of the current tab from
        now on (read them with console_errors)."""
        self.send("Runtime.enable")
        self.send("Log.enable")

    def console_errors(self):
        """The errors recorded since the last call, as texts; pumps pending events first."""
        self.js("0")
        out = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                d = p.get("exceptionDetails", {})
                out.append("exception: " + (d.get("exception", {}).get("description") or d.get("text", "")))
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append("console.error: " + " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", [])))
            elif m == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                entry = p["entry"]
                out.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))
        self.events = []
        return out

    def js(self, expr):
        r = self.send("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: " + json.dumps(r["exceptionDetails"])[:500])
        return r.get("result", {}).get("value")

    def wait(self, expr, seconds=30):
        """Polls expr until it is true; a page being replaced (form submitted) is waited out."""
        end = time.time() + seconds
        last = None
        while time.time() < end:
            try:
                if self.js(expr):
                    return
            except RuntimeError as e:
                last = e
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for: " + expr + ("" if last is None else " (" + str(last) + ")"))

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def drive(chromium, shot, walk):
    """Runs walk(browser, steps) in a fresh profile and prints the steps as JSON, with the error
    when walk raised; saves a screenshot of where it ended either way. Returns the exit status."""
    steps = []
    with tempfile.TemporaryDirectory() as profile:
        b = Browser(chromium, profile)
        try:
            walk(b, steps)
            print(json.dumps({"steps": steps}, ensure_ascii=False))
            return 0
        except Exception as e:
            print(json.dumps({"steps": steps, "error": str(e)}, ensure_ascii=False))
            return 1
        finally:
            try:
                b.screenshot(shot)
            except Exception as e:
                print("screenshot failed: %s" % e)
            b.close()
