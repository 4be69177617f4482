"""The reference web page (webui/) in a real browser: headless Chromium driven
through chromedriver, against the page and the API served by nginx from the
deploy/ samples, over the sample data set."""
import json
import os
import re
import shutil
import tempfile
import time
import urllib.request

import pytest

from conftest import ROOT, VUMOQ_BIN, load_sample, wait_for
from answer_proxy import RELAY_THEN_CLOSE, AnswerProxy
from webserver import DEPLOY, WebServer

WEBUI = os.path.join(ROOT, "webui")
# Where the screenshots go: beside the binary under test (build/, build-asan/).
SHOTS = os.environ.get("VUMOQ_SCREENSHOTS", os.path.dirname(VUMOQ_BIN))
STORE_DOWN = "the router's data store is not answering"
WAIT = 20


def browser_tools():
    """(chromium, chromedriver, selenium's webdriver module); the test fails,
    not skips, without them: scripts/test installs them."""
    chromium = os.environ.get("VUMOQ_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("VUMOQ_CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"
    missing = [name for name, path in (("chromium", chromium), ("chromium-driver", driver))
               if not path or not os.access(path, os.X_OK)]
    try:
        from selenium import webdriver
    except ImportError:
        webdriver = None
        missing.append("python3-selenium")
    if missing:
        pytest.fail("the browser test needs %s (Debian packages; scripts/test installs them, "
                    "VUMOQ_CHROMIUM and VUMOQ_CHROMEDRIVER name other paths)" % ", ".join(missing))
    return chromium, driver, webdriver


class Browser:
    def __init__(self, width=1280, height=900):
        chromium, driver, webdriver = browser_tools()
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="vumoq-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                    "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)):
            opts.add_argument(arg)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service(driver), options=opts)

    def quit(self):
        try:
            self.d.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def until(self, pred, what):
        ok = wait_for(pred, WAIT, 0.1)
        assert ok, "the page did not get to: %s; status line %r" % (what, self.text("#status"))

    def refreshed(self):
        """Waits for the end of the next refresh after now; returns the status line."""
        before = self.text("#status")
        self.until(lambda: self.text("#status") != before and not self.text("#status").startswith("Loading"),
                   "a refresh")
        return self.text("#status")

    def card_names(self):
        return self.js("return [...document.querySelectorAll('#device-list .device')]"
                       ".map(b => [b.dataset.mac, b.querySelector('.name').textContent]);")

    def errors(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"
                and "Failed to load resource" not in e["message"]]

    def screenshot(self, path, width):
        """The whole page at this width, into path."""
        self.d.set_window_size(width, 900)
        time.sleep(0.3)
        # The window's size includes what headless Chromium keeps of a frame.
        height, frame = self.js("return [document.documentElement.scrollHeight, outerHeight - innerHeight];")
        self.d.set_window_size(width, height + frame)
        time.sleep(0.3)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.d.save_screenshot(path)


class Site:
    """The daemon on a store loaded with the sample data, nginx serving the
    page (deploy/nginx/vumoq-webui.locations) beside the API (vumoq.locations),
    both in the server as OpenWrt's nginx includes them."""

    def __init__(self, directory, sysroot, start_daemon, redis_sock):
        load_sample(redis_sock, "--flush")
        for f in ("meriko_history", "meriko_last_measurement"):
            sysroot.write("var/run/tolvix/" + f, open(os.path.join(ROOT, "tests", "fixtures", f)).read())
        sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
        for cmd in ("brivane", "logread", "tovex_dump.sh", "dump_flow_events_json"):
            sysroot.install_fixture(cmd, "bin/" + cmd)
        self.daemon = start_daemon(redis_sock=redis_sock)
        self.web = WebServer("nginx", os.path.join(directory, "nginx"), self.daemon.port)
        with open(os.path.join(DEPLOY, "nginx", "vumoq-webui.locations")) as f:
            page, n = re.subn(r"(?m)^(\s*root )\S+;", r"\g<1>%s;" % WEBUI, f.read())
        assert n == 1, "the page's sample must name its root once"
        with open(os.path.join(self.web.dir, "conf.d", "vumoq-webui.locations"), "w") as f:
            f.write(page)
        self.web.start()
        self.url = "http://127.0.0.1:%d/" % self.web.port

    def api(self, path):
        with urllib.request.urlopen(self.url + "cgi-bin/vumoq/api" + path, timeout=20) as r:
            return json.loads(r.read())

    def stop(self):
        self.web.stop()


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.quit()


def open_page(site, browser):
    browser.d.get(site.url)
    browser.until(lambda: (browser.text("#status") or "").startswith("Updated"), "a first complete load")


@pytest.fixture
def site(tmpdir_path, sysroot, start_daemon, store, redis_server):
    s = Site(tmpdir_path, sysroot, start_daemon, redis_server.sock)
    yield s
    s.stop()


def display_name(node):
    ui = node["UI"] if isinstance(node["UI"], dict) else {}
    return ui.get("nickname") or node["Pipeline"].get("name") or node["Pipeline"]["mac_addr"]


def test_page_shows_the_sample_data(site, browser):
    open_page(site, browser)
    nodes = site.api("/nodes")["nodes"]
    assert browser.text("#device-count") == "(%d)" % len(nodes) == "(20)"
    assert browser.card_names() == [[n["Pipeline"]["mac_addr"], display_name(n)] for n in nodes]
    # Those names cover nodes with a nickname, with only a name, and with neither (the MAC).
    assert {"nickname" if n["UI"].get("nickname") else "name" if n["Pipeline"].get("name") else "mac"
            for n in nodes} == {"nickname", "name", "mac"}
    zones = site.api("/zones")["zones"]
    assert browser.js("return [...document.querySelectorAll('#zone-table td.name')].map(t => t.textContent);") == \
        [z["name"] for z in zones]
    assert "Smart home \u2302" in browser.text("#zone-table")
    z0 = zones[0]
    assert browser.text('tr[data-zone="0"]') == "0Defaultbandwidth \u2191 %d Mbit/s \u2193 %d Mbit/sweight \u2191 %d \u2193 %dEditDelete" % (
        z0["bw:up"] // 1000, z0["bw:down"] // 1000, z0["weight:up"], z0["weight:down"])
    assert browser.text("#meriko-last") == "Last result: \u2193 85 Mbit/s \u2191 19 Mbit/s."
    assert browser.js("return document.querySelectorAll('#meriko-chart circle.down').length;") == 12
    assert "guest-laptop" in browser.text("#blocked-body")
    assert browser.text("#uptime").startswith("Router up ")
    # The diagnostic outputs load when asked, each whole, as the API gives it.
    for path in browser.js("return [...document.querySelectorAll('#support-what option')].map(o => o.value);"):
        with urllib.request.urlopen(site.url + "cgi-bin/vumoq/api" + path, timeout=20) as r:
            expected = r.read().decode()
        browser.js("document.querySelector('#support-what').value = arguments[0];"
                   "document.querySelector('#support-out').textContent = '';"
                   "document.querySelector('#support-form button').click();", path)
        browser.until(lambda: browser.text("#support-out") not in ("", "Loading\u2026"), path)
        out = browser.text("#support-out")
        if path in ("/debug/ps", "/debug/top"):  # the machine's own, changing between runs
            assert out.endswith("\r\n[Return code: 0]\r\n"), (path, out[-100:])
        else:
            assert out == expected, path
        assert browser.js("return document.querySelector('#support .notice').hidden;"), path
    # A device opens its flows from its connections link.
    mac, flows = next((n["Pipeline"]["mac_addr"], site.api("/flows?mac=" + n["Pipeline"]["mac_addr"])["flows"])
                      for n in nodes if n["Pipeline"].get("name") == "Xbox")
    browser.js("document.querySelector(arguments[0]).click();", '.device[data-mac="%s"]' % mac)
    browser.until(lambda: browser.text("#flow-count") == "(%d)" % len(flows), "the Xbox's flows")
    assert sorted({f["name"] for f in flows}) == sorted(set(
        browser.js("return [...document.querySelectorAll('#flow-table td:first-child')]"
                   ".map(t => t.firstChild.textContent);")))
    browser.js("document.querySelector('#device-dialog .close').click();")
    assert browser.errors() == []

    browser.d.get(site.url)
    open_page(site, browser)
    browser.js("document.querySelector('#support-form button').click();")
    browser.until(lambda: "brivane=3.4.1" in (browser.text("#support-out") or ""), "the versions output")
    browser.screenshot(os.path.join(SHOTS, "webui.png"), 1280)
    browser.screenshot(os.path.join(SHOTS, "webui-phone.png"), 360)
    # Nothing is wider than a phone's screen but the tables, which scroll.
    assert browser.js("return [innerWidth, document.documentElement.scrollWidth];") == [360, 360]


def set_value(browser, css, value):
    el = browser.d.find_element("css selector", css)
    el.clear()
    el.send_keys(value)


def test_rename_reaches_the_store_and_survives_a_refresh(site, browser, store):
    open_page(site, browser)
    node = next(n for n in site.api("/nodes")["nodes"] if n["UI"].get("favourite"))
    mac = node["Pipeline"]["mac_addr"]
    before = dict(node["UI"])
    other_zone = next(z["ZoneID"] for z in site.api("/zones")["zones"] if z["ZoneID"] != before["ZoneID"])
    browser.js("document.querySelector(arguments[0]).click();", '.device[data-mac="%s"]' % mac)
    browser.until(lambda: browser.js("return document.querySelector('#device-dialog').open;"), "the device form")
    set_value(browser, "#device-form input[name=nickname]", "Study laptop \u270e")
    browser.js("document.querySelector('#device-form select[name=zone]').value = arguments[0];", str(other_zone))
    # The page refreshes meanwhile; what is being edited stays.
    browser.refreshed()
    browser.refreshed()
    assert browser.js("return document.querySelector('#device-form input[name=nickname]').value;") == "Study laptop \u270e"
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: not browser.js("return document.querySelector('#device-dialog').open;"), "the saved form closing")

    stored = json.loads(store.get("nodedb:mac:%s:uidata" % mac))
    assert stored == dict(before, nickname="Study laptop \u270e", ZoneID=other_zone)
    assert dict(browser.card_names())[mac] == "Study laptop \u270e"
    browser.d.refresh()
    open_page(site, browser)
    assert dict(browser.card_names())[mac] == "Study laptop \u270e"


def test_zone_created_and_deleted(site, browser, store):
    open_page(site, browser)
    browser.d.find_element("css selector", "#zone-new").click()
    set_value(browser, "#zone-form input[name=name]", "Office \u2302")
    for name, value in (("bw:up", "3000"), ("bw:down", "12000"), ("weight:up", "3"), ("weight:down", "4")):
        set_value(browser, '#zone-form input[name="%s"]' % name, value)
    browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
    browser.until(lambda: "Office \u2302" in browser.text("#zone-table"), "the new zone in the table")
    # Zone 3 was the free one.
    assert store.hgetall("settings:zone:3") == {b"name": "Office \u2302".encode().hex().encode(), b"bw:up": b"3000",
                                                b"bw:down": b"12000", b"weight:up": b"3", b"weight:down": b"4"}

    browser.js("document.querySelector('tr[data-zone=\"3\"] button.delete').click();")
    browser.d.switch_to.alert.accept()
    browser.until(lambda: "Office" not in browser.text("#zone-table"), "the zone gone from the table")
    assert not store.exists("settings:zone:3")
    assert browser.errors() == []


def test_refused_writes_are_shown_in_words(site, browser, store):
    open_page(site, browser)
    # A JSON error by its text: the zone chosen in the form is deleted meanwhile.
    node = site.api("/nodes")["nodes"][0]
    mac = node["Pipeline"]["mac_addr"]
    browser.js("document.querySelector(arguments[0]).click();", '.device[data-mac="%s"]' % mac)
    browser.js("document.querySelector('#device-form select[name=zone]').value = '2';")
    uidata = store.get("nodedb:mac:%s:uidata" % mac)
    store.delete("settings:zone:2")
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: not browser.js("return document.querySelector('#device-form .error').hidden;"), "the error")
    assert browser.text("#device-form .error") == "Not saved: Invalid Zone ID."
    assert store.get("nodedb:mac:%s:uidata" % mac) == uidata
    browser.js("document.querySelector('#device-dialog .close').click();")

    # An HTML page by its status: no free zone id is left.
    store.hset("settings:zone:2", "name", "")
    store.hset("settings:zone:3", "name", "")
    browser.d.find_element("css selector", "#zone-new").click()
    set_value(browser, "#zone-form input[name=name]", "One too many")
    browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
    browser.until(lambda: not browser.js("return document.querySelector('#zone-form .error').hidden;"), "the error")
    assert browser.text("#zone-form .error") == \
        "Not saved: no zone was created (the router refused the request (404 No Such Resource))."


# Replies as the page's API client turns them into words: real replies of
# the daemon through nginx, each kind once.
ERROR_REPLIES = [
    # (method, path after /api, JSON body or None, words)
    ("GET", "/nope", None, "the router answered with a page instead of data (Vumoq FastCGI module)"),
    ("DELETE", "/nodes", None, "Unsupported Method: DELETE; (supported: GET PUT)"),
    ("PUT", "/nodes?mac=a4:5e:60:00:00:01", {"UI": 5}, "Invalid input."),
    ("PUT", "/nodes?mac=a4:5e:60:00:00:01", {"UI": {"ZoneID": 3}}, "Invalid Zone ID"),
    ("PUT", "/zones", {"zone": []}, "the router refused the request (404 No Such Resource)"),
    ("GET", "/" + "x" * 300, None, "the router refused the request (414 Request-URI Too Long)"),
]


def test_error_replies_in_words(site, browser):
    open_page(site, browser)
    for method, path, body, words in ERROR_REPLIES:
        got = browser.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            call(arguments[0], API + arguments[1], arguments[2] === null ? {} : { body: arguments[2] })
              .then(() => done("no error"), e => done(e instanceof ApiError ? e.message : "not an ApiError: " + e));
        """, method, path, body)
        assert got == words, (method, path)


def test_stopped_store_is_named_and_nothing_stale_passes_as_current(tmpdir_path, sysroot, start_daemon, lost_store,
                                                                     browser):
    site = Site(tmpdir_path, sysroot, start_daemon, lost_store.sock)
    try:
        open_page(site, browser)
        assert browser.text("#device-count") == "(20)"
        lost_store.stop()
        browser.until(lambda: STORE_DOWN in (browser.text("#devices .notice") or ""), "the store failure shown")
        notice = browser.text("#devices .notice")
        assert re.fullmatch(r"Not current: the refresh failed \(the router's data store is not answering\)\. "
                            r"What is shown is from \d\d:\d\d:\d\d\.", notice), notice
        assert browser.js("return document.querySelector('#devices').classList.contains('stale');")
        assert browser.text("#status").startswith("Refresh failed at ")
        assert STORE_DOWN in browser.text("#status")
        # A write meanwhile fails in the same words, and may have been partly made.
        browser.js("document.querySelector('.device').click();")
        set_value(browser, "#device-form input[name=nickname]", "Lost")
        browser.d.find_element("css selector", "#device-form button[type=submit]").click()
        browser.until(lambda: not browser.js("return document.querySelector('#device-form .error').hidden;"), "the error")
        assert browser.text("#device-form .error") == "Perhaps not saved: %s." % STORE_DOWN
        assert browser.js("return document.querySelector('#device-dialog').open;")
        # A page opened now has nothing to show as current.
        browser.d.refresh()
        browser.until(lambda: (browser.text("#status") or "").startswith("Refresh failed"), "the failed first load")
        assert browser.text("#devices .notice") == "Could not load: %s." % STORE_DOWN
        assert browser.card_names() == []
        assert browser.text("#device-count") == ""
        # With the daemon gone too, nginx answers for it.
        site.daemon.stop()
        browser.until(lambda: "the router's API service is not answering (502 Bad Gateway)" in browser.text("#status"),
                      "the daemon's absence shown")
    finally:
        site.stop()


def test_measurement_started_from_the_page(site, browser, sysroot):
    open_page(site, browser)
    assert browser.js("return document.querySelectorAll('#meriko-chart circle.up').length;") == 12
    browser.d.find_element("css selector", "#meriko-start").click()
    browser.until(lambda: browser.text("#meriko-state") == "A measurement is under way\u2026", "the measurement running")
    assert browser.js("return document.querySelector('#meriko-start').disabled;")
    # The stand-in measures for two seconds, then adds one entry to the history.
    browser.until(lambda: browser.js("return document.querySelectorAll('#meriko-chart circle.up').length;") == 13,
                  "the new entry in the chart")
    assert browser.text("#meriko-state") == "Idle."
    assert not browser.js("return document.querySelector('#meriko-start').disabled;")


def test_zone_save_that_fails_after_the_store_took_it_is_read_not_repeated(tmpdir_path, sysroot, start_daemon, store,
                                                                              redis_server, browser):
    """The store takes the transaction and the connection is lost before its answer: the daemon answers 500, and
    the page reads the zones before anything is repeated, finds the new zone there and shows it, once."""
    state = {"lose": False}

    def answer(args):
        if state["lose"] and args[0].upper() == b"EXEC":
            state["lose"] = False
            return RELAY_THEN_CLOSE
        return None
    proxy = AnswerProxy(redis_server.sock, os.path.join(tmpdir_path, "page-proxy.sock"), answer)
    site = Site(tmpdir_path, sysroot, start_daemon, proxy.path)
    try:
        open_page(site, browser)
        before = sorted(store.keys("settings:zone:*"))
        browser.d.find_element("css selector", "#zone-new").click()
        set_value(browser, "#zone-form input[name=name]", "Workshop")
        for name, value in (("bw:up", "1000"), ("bw:down", "2000"), ("weight:up", "1"), ("weight:down", "1")):
            set_value(browser, '#zone-form input[name="%s"]' % name, value)
        state["lose"] = True
        browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
        browser.until(lambda: "Workshop" in browser.text("#zone-table"), "the new zone in the table")
        browser.until(lambda: not browser.js("return document.querySelector('#zone-dialog').open;"), "the dialog closed")
        assert not state["lose"]  # the write did meet the lost answer
        added = sorted(set(store.keys("settings:zone:*")) - set(before))
        assert added == [b"settings:zone:3"]
        assert browser.text("#zone-table").count("Workshop") == 1
    finally:
        site.stop()
        proxy.close()
