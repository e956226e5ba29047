"""The pages people look at, in a real browser: a directory listing and the
status page load in headless Chromium without console errors, the
listing's sort links and entry links work, and a screenshot of each is
written to build/screenshots/ for a person to look at.

Chromium is driven through its WebDriver server (chromedriver) with the
standard library's HTTP client; without either program, or when the
browser cannot start here, the tests are skipped with the reason."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

import pytest

from conftest import REPO, free_port, port_accepts, public_docroot, wait_until

SCREENSHOTS = REPO / "build" / "screenshots"
MODULES = ("LoadModule tav_orin_module modules/tav_orin.so\n"
           "LoadModule mek_sata_module modules/mek_sata.so\n")


def find(env, name):
    path = os.environ.get(env) or shutil.which(name)
    return path if path and os.access(path, os.X_OK) else None


class WebDriver:
    """Just the WebDriver commands these tests use."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def cmd(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def start(self, chromium, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1200,900", f"--user-data-dir={profile}"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        caps = {"browserName": "chrome",
                "goog:chromeOptions": {"binary": chromium, "args": args},
                "goog:loggingPrefs": {"browser": "ALL"}}
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})
        self.session = value["sessionId"]

    def go(self, url):
        self.cmd("POST", "/url", {"url": url})

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def console_errors(self):
        entries = self.cmd("POST", "/se/log", {"type": "browser"})
        return [e for e in entries if e.get("level") == "SEVERE"]

    def screenshot(self, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        path = SCREENSHOTS / name
        path.write_bytes(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

    def click_link(self, text):
        """Click the first link whose text starts with text, as a user would."""
        element = self.script("return Array.from(document.querySelectorAll('a'))"
                              ".find(a => a.textContent.trim().startsWith(arguments[0]))", text)
        assert element, f"no link {text!r}"
        self.cmd("POST", f"/element/{next(iter(element.values()))}/click", {})


@pytest.fixture
def browser(tmp_path):
    chromium = find("VK_CHROMIUM", "chromium")
    driver = find("VK_CHROMEDRIVER", "chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium and chromedriver are needed (Debian: chromium chromium-driver)")
    port = free_port()
    log = open(tmp_path / "chromedriver.log", "wb")
    process = subprocess.Popen([driver, f"--port={port}", "--allowed-ips=127.0.0.1"],
                               stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_accepts(port), timeout=30, what="chromedriver")
        wd = WebDriver(port)
        profile = tempfile.mkdtemp(prefix="vkchrome", dir=tmp_path)
        try:
            wd.start(chromium, profile)
        except (RuntimeError, OSError) as e:
            pytest.skip(f"chromium cannot start here: {e}")
        yield wd
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        process.terminate()
        process.wait(timeout=30)
        log.close()


def rows(wd):
    return wd.script("return Array.from(document.querySelectorAll('tbody tr td:first-child a'))"
                     ".map(a => a.textContent)")


def test_listing_in_a_browser(browser, running_server):
    files = {"site/small.txt": "s", "site/large.txt": "l" * 5000, "site/medium.txt": "m" * 300,
             "site/q\"uo'te & <b>.txt": "hostile but harmless\n", "site/docs/readme": "r"}
    with public_docroot("vkbrowse", files) as root:
        server = running_server(MODULES + f'DocumentRoot "{root}"\nOptions Indexes\n')
        base = f"http://127.0.0.1:{server.port}"
        browser.go(base + "/site")  # redirected to /site/
        assert browser.cmd("GET", "/url") == base + "/site/"
        assert browser.script("return document.title") == "Index of /site/"
        assert rows(browser) == ["../", "docs/", "large.txt", "medium.txt",
                                 "q\"uo'te & <b>.txt", "small.txt"]
        assert browser.console_errors() == []
        browser.screenshot("listing.png")

        browser.click_link("Size")
        assert browser.cmd("GET", "/url") == base + "/site/?sort=size&order=asc"
        assert rows(browser)[2:] == ["small.txt", "q\"uo'te & <b>.txt", "medium.txt",
                                     "large.txt"]
        browser.click_link("Size")  # the current column turns around
        assert browser.cmd("GET", "/url") == base + "/site/?sort=size&order=desc"
        assert rows(browser)[2:] == ["large.txt", "medium.txt", "q\"uo'te & <b>.txt",
                                     "small.txt"]
        browser.click_link("Name")
        assert rows(browser)[2:] == ["large.txt", "medium.txt", "q\"uo'te & <b>.txt",
                                     "small.txt"]
        assert browser.console_errors() == []

        # The hostile name's link leads to its file.
        browser.click_link("q\"uo'te")
        assert browser.script("return document.body.innerText").strip() == "hostile but harmless"
        browser.go(base + "/site/")
        browser.click_link("docs/")
        assert browser.cmd("GET", "/url") == base + "/site/docs/"
        assert rows(browser) == ["../", "readme"]


def test_status_page_in_a_browser(browser, running_server):
    server = running_server(MODULES + "StatusPage /status\nExtendedStatus On\n")
    browser.go(f"http://127.0.0.1:{server.port}/status")
    assert browser.script("return document.title") == "Server status"
    workers = browser.script("return document.querySelectorAll('h2 + table tbody tr').length")
    assert workers >= 2  # the children's table and the workers' table have rows
    assert browser.console_errors() == []
    browser.screenshot("status.png")
