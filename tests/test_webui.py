"""The reference web page (webui/) in a real browser: headless Chromium driven
through chromedriver, against the page and the API served by nginx from the
deploy/ samples, over the sample data set."""
import json
import math
import os
import re
import shutil
import tempfile
import time
import urllib.request

import pytest

from conftest import ROOT, VUMOQ_BIN, load_sample, wait_for
from answer_proxy import CLOSE, RELAY_THEN_CLOSE, AnswerProxy
from store_monitor import StoreMonitor
from webserver import DEPLOY, WebServer

pytestmark = pytest.mark.slow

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
    def __init__(self, width=1280, height=900, args=()):
        """A window whose page area is width x height; `args` more Chromium switches."""
        chromium, driver, webdriver = browser_tools()
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="vumoq-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                    "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)) + tuple(args):
            opts.add_argument(arg)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service(driver), options=opts)
        # Headless Chromium starts no narrower than 500 px; a resize makes it so.
        self.d.set_window_size(width, height)
        frame = self.js("return outerHeight - innerHeight;")
        self.d.set_window_size(width, height + frame)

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
        assert ok, "the page did not get to: %s; status %r, live region %r" % (what, self.text("#updated"), self.text("#status"))

    def refreshed(self):
        """Waits for the end of the next refresh after now; returns the status line."""
        before = self.text("#updated")
        self.until(lambda: self.text("#updated") != before and not self.text("#updated").startswith("Loading"),
                   "a refresh")
        return self.text("#updated")

    def card_names(self):
        return self.js("return [...document.querySelectorAll('#device-list .device')]"
                       ".map(b => [b.dataset.mac, b.querySelector('.name').textContent]);")

    def errors(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"
                and "Failed to load resource" not in e["message"]]

    def screenshot(self, path, width, height=None):
        """The whole page at this width into path; with a height, only the first screen of that size."""
        self.d.set_window_size(width, height or 900)
        time.sleep(0.3)
        # The window's size includes what headless Chromium keeps of a frame.
        page, frame = self.js("return [document.documentElement.scrollHeight, outerHeight - innerHeight];")
        self.d.set_window_size(width, (height or page) + frame)
        time.sleep(0.3)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.d.save_screenshot(path)


class Site:
    """The daemon on a store loaded with the sample data, nginx serving the
    page (deploy/nginx/vumoq-webui.locations) beside the API (vumoq.locations),
    both in the server as OpenWrt's nginx includes them."""

    def __init__(self, directory, sysroot, start_daemon, redis_sock, daemon_sock=None):
        load_sample(redis_sock, "--flush")
        for f in ("meriko_history", "meriko_last_measurement"):
            sysroot.write("var/run/tolvix/" + f, open(os.path.join(ROOT, "tests", "fixtures", f)).read())
        sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
        for cmd in ("brivane", "logread", "tovex_dump.sh", "dump_flow_events_json"):
            sysroot.install_fixture(cmd, "bin/" + cmd)
        self.daemon = start_daemon(redis_sock=daemon_sock or redis_sock)
        self.web = WebServer("nginx", os.path.join(directory, "nginx"), self.daemon.port)
        with open(os.path.join(DEPLOY, "nginx", "vumoq-webui.locations")) as f:
            page, n = re.subn(r"(?m)^(\s*alias )\S+;", r"\g<1>%s/;" % WEBUI, f.read())
        assert n == 1, "the page's sample must name its directory once"
        with open(os.path.join(self.web.dir, "conf.d", "vumoq-webui.locations"), "w") as f:
            f.write(page)
        self.web.start()
        # the server's root, and the page's address under it
        self.base = "http://127.0.0.1:%d/" % self.web.port
        self.url = self.base + "vumoq/"

    def api(self, path):
        with urllib.request.urlopen(self.base + "cgi-bin/vumoq/api" + path, timeout=20) as r:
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
    browser.until(lambda: (browser.text("#updated") or "").startswith("Updated"), "a first complete load")


@pytest.fixture
def site(tmpdir_path, sysroot, start_daemon, store, redis_server):
    s = Site(tmpdir_path, sysroot, start_daemon, redis_server.sock)
    yield s
    s.stop()


def display_name(node):
    ui = node["UI"] if isinstance(node["UI"], dict) else {}
    return ui.get("nickname") or node["Pipeline"].get("name") or node["Pipeline"]["mac_addr"]


def by_name(node):
    """The page's order by name: named devices first, then those named only by their MAC."""
    name = display_name(node)
    return (name == node["Pipeline"]["mac_addr"], name.casefold())


def si(n, unit):
    """A number as the page writes it: 3 significant steps of 1000, one decimal below 10."""
    steps, i = ["", "k", "M", "G", "T"], 0
    while abs(n) >= 1000 and i < len(steps) - 1:
        n /= 1000.0
        i += 1
    text = re.sub(r"\.0$", "", "%.1f" % n) if i and n < 10 else "%d" % math.floor(n + 0.5)
    return "%s %s%s" % (text, steps[i], unit)


def kbps(n):
    return si(n * 1000, "bit/s") if n else "unlimited"


def store_rates(store):
    """The current rates per MAC as the store holds them: the sums of the flows' rate_bps."""
    rates = {}
    for uid in store.smembers("flowdb:flows"):
        uid = uid.decode()
        mac = store.get("flowdb:flows:%s:macaddr" % uid)
        if mac is None:  # ended meanwhile: the API leaves it out too
            continue
        r = rates.setdefault(mac.decode(), [0, 0])
        for i, d in enumerate(("up", "down")):
            r[i] += int(store.hget("flowdb:flows:%s:stat:%s" % (uid, d), "rate_bps") or 0)
    return rates


def click(browser, css):
    browser.js("document.querySelector(arguments[0]).click();", css)


def open_device(browser, mac):
    click(browser, '.device[data-mac="%s"]' % mac)
    browser.until(lambda: browser.js("return document.querySelector('#device-dialog').open;"), "the device form")


def is_open(browser, dialog):
    return browser.js("return document.querySelector(arguments[0]).open;", dialog)


def shown(browser, css):
    return browser.js("const e = document.querySelector(arguments[0]); return !!e && !e.hidden;", css)


def test_page_shows_the_sample_data(site, browser, sysroot):
    # Measurements at uneven times: the chart spaces them by time.
    times = [1718092800, 1718096400, 1718100000, 1718186400, 1718190000]
    sysroot.write("var/run/tolvix/meriko_history", "%d 0\n" % len(times) + "".join(
        "%d %d 12.5 %d 8\n" % (18000000 + i * 100000, 85000000 + i * 1000000, t) for i, t in enumerate(times)))
    open_page(site, browser)
    nodes = site.api("/nodes")["nodes"]
    assert browser.text("#device-count") == "(%d)" % len(nodes) == "(20)"
    # The cards come sorted by name, the devices named only by their MAC last.
    assert browser.card_names() == [[n["Pipeline"]["mac_addr"], display_name(n)] for n in sorted(nodes, key=by_name)]
    # Those names cover nodes with a nickname, with only a name, and with neither (the MAC).
    assert {"nickname" if n["UI"].get("nickname") else "name" if n["Pipeline"].get("name") else "mac"
            for n in nodes} == {"nickname", "name", "mac"}
    zones = site.api("/zones")["zones"]
    assert browser.js("return [...document.querySelectorAll('#zone-table td.name')].map(t => t.textContent);") == \
        [z["name"] for z in zones]
    assert "Smart home \u2302" in browser.text("#zone-table")
    # Bandwidths carry their unit, 0 reads as unlimited.
    assert any(z["bw:up"] == 0 or z["bw:down"] == 0 for z in zones)
    for z in zones:
        assert browser.text('tr[data-zone="%d"]' % z["ZoneID"]) == \
            "%d%sbandwidth \u2191 %s \u2193 %sweight \u2191 %d \u2193 %dEditDelete" % (
                z["ZoneID"], z["name"], kbps(z["bw:up"]), kbps(z["bw:down"]), z["weight:up"], z["weight:down"])
    limits = site.api("/bw_config")["bw_config"]
    assert browser.text("#router-limit") == "The router's own limit, for all devices together: \u2191 %s \u2193 %s." % (
        kbps(limits["up_limit"]), kbps(limits["down_limit"])) == \
        "The router's own limit, for all devices together: \u2191 20 Mbit/s \u2193 100 Mbit/s."
    assert browser.text("#meriko-last") == "Last result: \u2193 85 Mbit/s \u2191 19 Mbit/s."
    # The chart: one point per entry, placed by its time, and Mbit/s on its axis.
    hist = site.api("/meriko")["history"]
    xs = browser.js("return [...document.querySelectorAll('#meriko-chart circle.down')].map(c => +c.getAttribute('cx'));")
    assert len(xs) == len(times) == len(hist)
    for t, x in zip(times, xs):
        assert abs((x - xs[0]) / (xs[-1] - xs[0]) - (t - times[0]) / (times[-1] - times[0])) < 0.01, xs
    assert "Mbit/s" in browser.text("#meriko-chart")
    # Its axis: dates with the year, the ticks at even steps of time.
    ticks = browser.js("return [...document.querySelectorAll('#meriko-chart text')].filter(t => /2024/.test(t.textContent))"
                       ".map(t => +t.getAttribute('x'));")
    assert len(ticks) == 3 and abs(ticks[0] - xs[0]) < 0.1 and abs(ticks[2] - xs[-1]) < 0.1, ticks
    assert abs((ticks[1] - ticks[0]) - (ticks[2] - ticks[1])) < 0.1, ticks
    assert "guest-laptop" in browser.text("#blocked-body")
    assert browser.text("#uptime").startswith("Router up ")
    # The live region stays quiet while refreshes change nothing.
    browser.js("window.spoken = 0; new MutationObserver(() => window.spoken++)"
               ".observe(document.querySelector('#status'), {childList: true, characterData: true, subtree: true});")
    browser.refreshed()
    browser.refreshed()
    assert browser.js("return window.spoken;") == 0 and browser.text("#status") == ""
    # A card or zone button with the keyboard focus keeps it through a refresh that redraws it.
    for css in ('.device[data-mac="%s"]' % nodes[3]["Pipeline"]["mac_addr"], 'tr[data-zone="1"] button.delete'):
        browser.js("document.querySelector(arguments[0]).focus();", css)
        browser.refreshed()
        assert browser.js("return document.activeElement === document.querySelector(arguments[0]);", css), css
    # The diagnostic outputs load when asked, each whole, as the API gives it.
    for path in browser.js("return [...document.querySelectorAll('#support-what option')].map(o => o.value);"):
        with urllib.request.urlopen(site.base + "cgi-bin/vumoq/api" + path, timeout=20) as r:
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
    open_device(browser, mac)
    browser.until(lambda: browser.text("#flow-count") == "(%d)" % len(flows), "the Xbox's flows")
    assert sorted({f["name"] for f in flows}) == sorted(set(
        browser.js("return [...document.querySelectorAll('#flow-table td:first-child')]"
                   ".map(t => t.firstChild.textContent);")))
    # The router-wide limit is not shown as the device's own; its priority and the limits in words.
    assert "limit" not in browser.text("#device-sub")
    assert "high priority, as for every game console" in browser.text("#device-sub"), browser.text("#device-sub")
    limits = browser.js("return [...document.querySelectorAll('#flow-table td[data-label=Limit]')].map(t => t.textContent);")
    assert limits and all(re.fullmatch(r"↑ (no limit|at most [\d.]+ [kMG]bit/s( \(reduced\))?)↓ "
                                       r"(no limit|at most [\d.]+ [kMG]bit/s( \(reduced\))?)", t) for t in limits), limits
    click(browser, "#device-dialog .close")
    # Nothing but the page's own three files and the API is fetched; the rates come from /api/rates, and
    # flows only for the device opened.
    fetched = browser.js("return performance.getEntriesByType('resource').map(e => e.name);")
    api = site.base + "cgi-bin/vumoq/api/"
    assert sorted({u for u in fetched if not u.startswith(api)}) == [site.url + "vumoq.css", site.url + "vumoq.js"]
    assert fetched.count(api + "rates") >= 3, fetched
    flows = [u for u in fetched if u.startswith(api + "flows")]
    assert flows and all(u.startswith(api + "flows?uid=") or u == api + "flows?mac=" + mac for u in flows), flows
    assert browser.errors() == []


def test_page_stays_small():
    """The page, its script and its style sheet together stay under 60 KB, as docs/webui.md says."""
    size = sum(os.path.getsize(os.path.join(WEBUI, f)) for f in ("index.html", "vumoq.js", "vumoq.css"))
    assert size < 60000, size
    with open(os.path.join(ROOT, "docs", "webui.md")) as f:
        said = re.search(r"about (\d+) KB uncompressed", f.read())
    assert said and abs(int(said.group(1)) - size / 1000) < 2, "docs/webui.md's figure for %d bytes" % size


def test_screenshots_at_both_widths(site, browser):
    open_page(site, browser)
    click(browser, "#support-form button")
    browser.until(lambda: "brivane=3.4.1" in (browser.text("#support-out") or ""), "the versions output")
    browser.screenshot(os.path.join(SHOTS, "webui.png"), 1280)
    browser.screenshot(os.path.join(SHOTS, "webui-phone.png"), 390, 844)
    assert browser.js("return [innerWidth, innerHeight, document.documentElement.scrollWidth];") == [390, 844, 390]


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
    open_device(browser, mac)
    set_value(browser, "#device-form input[name=nickname]", "Study laptop \u270e")
    browser.js("document.querySelector('#device-form select[name=zone]').value = arguments[0];", str(other_zone))
    # The page refreshes meanwhile; what is being edited stays.
    browser.refreshed()
    browser.refreshed()
    assert browser.js("return document.querySelector('#device-form input[name=nickname]').value;") == "Study laptop \u270e"
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: not is_open(browser, "#device-dialog"), "the saved form closing")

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
    assert browser.text('tr[data-zone="3"]') == \
        "3Office \u2302bandwidth \u2191 3 Mbit/s \u2193 12 Mbit/sweight \u2191 3 \u2193 4EditDelete"

    # Cancelled first, then confirmed; no device is in the new zone.
    click(browser, 'tr[data-zone="3"] button.delete')
    browser.until(lambda: is_open(browser, "#confirm-dialog"), "the confirmation")
    assert browser.text("#confirm-title") == "Delete zone 3 \u201cOffice \u2302\u201d?"
    assert browser.text("#confirm-text") == "No device is in this zone."
    click(browser, "#confirm-dialog button.close")
    browser.refreshed()
    assert store.exists("settings:zone:3")
    click(browser, 'tr[data-zone="3"] button.delete')
    click(browser, "#confirm-dialog button[value=ok]")
    browser.until(lambda: "Office" not in browser.text("#zone-table"), "the zone gone from the table")
    assert not store.exists("settings:zone:3")
    assert browser.errors() == []


def zone_members(nodes):
    """The zone named by the most devices, and those devices."""
    members = {}
    for n in nodes:
        if "ZoneID" in n["UI"]:
            members.setdefault(n["UI"]["ZoneID"], []).append(n)
    return max(members.items(), key=lambda kv: len(kv[1]))


def stored_ui(store, mac):
    return json.loads(store.get("nodedb:mac:%s:uidata" % mac))


def create_zone(browser, name):
    browser.d.find_element("css selector", "#zone-new").click()
    set_value(browser, "#zone-form input[name=name]", name)
    browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
    browser.until(lambda: name in browser.text("#zone-table") and not is_open(browser, "#zone-dialog"),
                  "the new zone in the table")


def zone_id_of(store, name):
    for key in store.scan_iter("settings:zone:*"):
        if bytes.fromhex(store.hget(key, "name").decode()).decode() == name:
            return int(key.decode().rsplit(":", 1)[1])
    return None


def test_zone_deleted_with_its_devices_and_a_new_zone_takes_none(site, browser, store):
    """Deleting a zone takes its devices out of it, as its question promises; a new zone that gets the
    same id takes none in: both in the page and in the store."""
    open_page(site, browser)
    zid, inside = zone_members(site.api("/nodes")["nodes"])
    assert len(inside) >= 2
    click(browser, 'tr[data-zone="%d"] button.delete' % zid)
    browser.until(lambda: is_open(browser, "#confirm-dialog"), "the confirmation")
    assert browser.text("#confirm-text") == \
        "These %d devices are in it, and will have no zone until you choose another:" % len(inside)
    assert browser.js("return [...document.querySelectorAll('#confirm-list li')].map(l => l.textContent);") == \
        [display_name(n) for n in inside]
    click(browser, "#confirm-dialog button[value=ok]")
    browser.until(lambda: "now have no zone" in (browser.text("#status") or ""), "the devices taken out")
    assert not store.exists("settings:zone:%d" % zid)
    # Each member lost its zone and kept the rest of its data.
    for n in inside:
        assert stored_ui(store, n["Pipeline"]["mac_addr"]) == {k: v for k, v in n["UI"].items() if k != "ZoneID"}
    assert all(display_name(n) in browser.text("#status") for n in inside)

    def no_zone_in_page():
        return all(not browser.js("return !!document.querySelector(arguments[0]);",
                                  '.device[data-mac="%s"] .warn' % n["Pipeline"]["mac_addr"]) and
                   "Kids" not in browser.text('.device[data-mac="%s"]' % n["Pipeline"]["mac_addr"]) for n in inside)
    assert no_zone_in_page()
    # The new zone gets the lowest free id, the deleted one's: its devices stay without a zone.
    create_zone(browser, "Kids")
    assert zone_id_of(store, "Kids") == zid
    browser.refreshed()
    assert no_zone_in_page()
    for n in inside:
        assert "ZoneID" not in stored_ui(store, n["Pipeline"]["mac_addr"])
    assert not shown(browser, "#zones .notice")
    assert browser.errors() == []


def test_zone_deleted_elsewhere_then_rename_and_a_new_zone(site, browser, store):
    """A device whose zone was deleted by another client says so, its form does not offer the deleted id,
    and a nickname is saved once the owner has chosen a zone; a new zone that takes the deleted id first
    takes the devices that still name it out, and says so."""
    open_page(site, browser)
    zid, inside = zone_members(site.api("/nodes")["nodes"])
    assert len(inside) >= 3
    store.delete("settings:zone:%d" % zid)
    browser.refreshed()
    browser.until(lambda: not browser.js("return !!document.querySelector(arguments[0]);", 'tr[data-zone="%d"]' % zid),
                  "the zone gone")

    node = inside[0]
    mac = node["Pipeline"]["mac_addr"]
    card = '.device[data-mac="%s"]' % mac
    assert browser.text(card + " .warn") == "zone %d was deleted" % zid
    open_device(browser, mac)
    assert shown(browser, "#device-zone-gone")
    assert browser.text("#device-zone-gone") == "Its zone %d was deleted: choose another zone, or no zone." % zid
    options = browser.js("return [...document.querySelector('#device-form select[name=zone]').options]"
                         ".map(o => [o.value, o.textContent, o.selected, o.disabled]);")
    assert options[0] == ["", "Choose a zone", True, True]
    assert str(zid) not in [o[0] for o in options]
    set_value(browser, "#device-form input[name=nickname]", "Renamed \u2605")
    uidata = store.get("nodedb:mac:%s:uidata" % mac)
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: shown(browser, "#device-form .error"), "the request to choose")
    assert browser.text("#device-form .error") == "Not saved: choose a zone first (or no zone)."
    assert store.get("nodedb:mac:%s:uidata" % mac) == uidata
    # The owner chooses no zone; the nickname is saved, the other members stay.
    browser.js("document.querySelector('#device-form select[name=zone]').value = 'none';")
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: not is_open(browser, "#device-dialog"), "the saved form closing")
    expected = {k: v for k, v in node["UI"].items() if k != "ZoneID"}
    expected["nickname"] = "Renamed \u2605"
    assert stored_ui(store, mac) == expected
    assert dict(browser.card_names())[mac] == "Renamed \u2605"

    # The others still name the deleted id; a new zone gets it, and they leave it first.
    rest = inside[1:]
    assert all(stored_ui(store, n["Pipeline"]["mac_addr"]).get("ZoneID") == zid for n in rest)
    with StoreMonitor(store) as mon:
        create_zone(browser, "Kids")
        sent = mon.commands()
    assert zone_id_of(store, "Kids") == zid
    # They left it before the zone was made: never one moment inside it.
    made = next(i for i, c in enumerate(sent) if c[0].upper() in (b"HSET", b"HMSET") and
                c[1] == b"settings:zone:%d" % zid)
    cleared = [i for i, c in enumerate(sent) if c[0].upper() == b"SET" and c[1].endswith(b":uidata")]
    assert len(cleared) == len(rest) and max(cleared) < made, (cleared, made)
    for n in rest:
        assert stored_ui(store, n["Pipeline"]["mac_addr"]) == {k: v for k, v in n["UI"].items() if k != "ZoneID"}
        assert display_name(n) in browser.text("#status")
        assert "Kids" not in browser.text('.device[data-mac="%s"]' % n["Pipeline"]["mac_addr"])
    assert browser.errors() == []


def test_refused_writes_are_shown_in_words(site, browser, store):
    open_page(site, browser)
    # A JSON error by its text: the zone chosen in the form is deleted meanwhile.
    node = site.api("/nodes")["nodes"][0]
    mac = node["Pipeline"]["mac_addr"]
    open_device(browser, mac)
    browser.js("document.querySelector('#device-form select[name=zone]').value = '2';")
    uidata = store.get("nodedb:mac:%s:uidata" % mac)
    store.delete("settings:zone:2")
    browser.d.find_element("css selector", "#device-form button[type=submit]").click()
    browser.until(lambda: shown(browser, "#device-form .error"), "the error")
    assert browser.text("#device-form .error") == "Not saved: Invalid Zone ID."
    assert store.get("nodedb:mac:%s:uidata" % mac) == uidata
    click(browser, "#device-dialog .close")

    # A full zone table (every id up to settings:max_zone_id in use) is explained.
    store.hset("settings:zone:2", "name", "")
    store.hset("settings:zone:3", "name", "")
    browser.d.find_element("css selector", "#zone-new").click()
    set_value(browser, "#zone-form input[name=name]", "One too many")
    browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
    browser.until(lambda: shown(browser, "#zone-form .error"), "the error")
    assert browser.text("#zone-form .error") == \
        "Not saved: the router keeps at most 5 zones (ids 0 to 4), and all are in use. Delete one first."
    # Refused otherwise (a highest id below 0, so that no zone is listed), the page names the status.
    store.set("settings:max_zone_id", "-1")
    browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
    browser.until(lambda: "404" in browser.text("#zone-form .error"), "the second error")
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


def test_refused_router_name_tells_how_to_allow_it(site):
    """Opened by a name the web server does not let reach the API, every section says how to allow it."""
    b = Browser(args=["--host-resolver-rules=MAP router.lan 127.0.0.1"])
    try:
        b.d.get(site.url.replace("127.0.0.1", "router.lan"))
        b.until(lambda: (b.text("#updated") or "").startswith("Refresh failed"), "the refused load")
        want = ("Could not load: the router refused the request (403 Forbidden): it answers only to its address and to "
                "the names it allows. To use the name router.lan, allow it on the router: uci add_list "
                "vumoq.main.allow_host='router.lan' && uci commit vumoq && reload_config (or open the page by the "
                "router's IP address).")
        assert b.text("#devices .notice") == want
        assert b.text("#zones .notice") == want
    finally:
        b.quit()


def test_error_replies_in_words(site, browser):
    open_page(site, browser)
    for method, path, body, words in ERROR_REPLIES:
        got = browser.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            call(arguments[0], API + arguments[1], arguments[2] === null ? {} : { body: arguments[2] })
              .then(() => done("no error"), e => done(e instanceof ApiError ? e.message : "not an ApiError: " + e));
        """, method, path, body)
        assert got == words, (method, path)


class CutProxy(AnswerProxy):
    """A store in front of the test's redis-server that loses its connection once, at a command the test
    names: "before" forwarding it (the command never runs) or "after" (it runs, its answer is lost), as a
    store lost at that moment would. Every other command passes unchanged."""

    def __init__(self, upstream, path):
        self.cut = None  # (command name, "before" | "after")
        super().__init__(upstream, path, self._at_cut)

    def _at_cut(self, args):
        if not (self.cut and args and args[0].upper() == self.cut[0]):
            return None
        when, self.cut = self.cut[1], None
        return CLOSE if when == "before" else RELAY_THEN_CLOSE


# (what is written, the command at which the store is lost, when, is the change stored)
LOST_WRITES = [
    ("zone", b"EXEC", "after", True),
    ("zone", b"EXEC", "before", False),
    ("device", b"SET", "after", True),
    ("device", b"SET", "before", False),
]


def test_write_of_unknown_outcome_is_checked(tmpdir_path, sysroot, start_daemon, store, redis_server, browser):
    """A write answered with a store failure is read back: the page says whether it is stored."""
    proxy = CutProxy(redis_server.sock, os.path.join(tmpdir_path, "cut.sock"))
    site = Site(tmpdir_path, sysroot, start_daemon, redis_server.sock, daemon_sock=proxy.path)
    try:
        open_page(site, browser)
        mac = site.api("/nodes")["nodes"][0]["Pipeline"]["mac_addr"]
        for i, (what, cmd, when, stored) in enumerate(LOST_WRITES):
            case = (what, cmd, when)
            name = "Lost write %d" % i
            browser.js("document.querySelector('#status').textContent = '';")
            if what == "zone":
                click(browser, 'tr[data-zone="1"] button.edit')
                set_value(browser, "#zone-form input[name=name]", name)
                form, dialog = "#zone-form", "#zone-dialog"
            else:
                open_device(browser, mac)
                set_value(browser, "#device-form input[name=nickname]", name)
                form, dialog = "#device-form", "#device-dialog"
            proxy.cut = (cmd, when)
            browser.d.find_element("css selector", form + " button[type=submit]").click()
            browser.until(lambda: browser.text("#status") or shown(browser, form + " .error"), "the outcome")
            assert proxy.cut is None, case
            if what == "zone":
                there = bytes.fromhex(store.hget("settings:zone:1", "name").decode()).decode() == name
            else:
                there = json.loads(store.get("nodedb:mac:%s:uidata" % mac)).get("nickname") == name
            assert there == stored, case
            if stored:
                assert browser.text("#status") == \
                    "Saved, although the router reported an error (%s)." % STORE_DOWN, case
                assert not is_open(browser, dialog), case
            else:
                assert browser.text(form + " .error") == \
                    "Not saved: %s. Nothing was changed; you can try again." % STORE_DOWN, case
                click(browser, dialog + " .close")
    finally:
        site.stop()
        proxy.close()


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
        assert browser.text("#updated").startswith("Refresh failed at ")
        browser.until(lambda: browser.text("#status") == "Refresh failed: %s." % STORE_DOWN, "the failure spoken")
        # Spoken once: the refreshes that fail the same way leave the live region alone.
        browser.js("window.spoken = 0; new MutationObserver(() => window.spoken++)"
                   ".observe(document.querySelector('#status'), {childList: true, characterData: true, subtree: true});")
        browser.refreshed()
        assert browser.js("return window.spoken;") == 0
        # A device write fails at its first read: nothing was sent, so nothing was saved.
        click(browser, ".device")
        set_value(browser, "#device-form input[name=nickname]", "Lost")
        browser.d.find_element("css selector", "#device-form button[type=submit]").click()
        browser.until(lambda: shown(browser, "#device-form .error"), "the error")
        assert browser.text("#device-form .error") == "Not saved: %s." % STORE_DOWN
        assert is_open(browser, "#device-dialog")
        click(browser, "#device-dialog .close")
        # A zone write is sent, fails, and cannot be read back: its outcome is not known.
        click(browser, 'tr[data-zone="1"] button.edit')
        set_value(browser, "#zone-form input[name=name]", "Lost")
        browser.d.find_element("css selector", "#zone-form button[type=submit]").click()
        browser.until(lambda: shown(browser, "#zone-form .error"), "the error")
        assert browser.text("#zone-form .error") == "Perhaps not saved: %s." % STORE_DOWN
        click(browser, "#zone-dialog .close")
        # A page opened now has nothing to show as current.
        browser.d.refresh()
        browser.until(lambda: (browser.text("#updated") or "").startswith("Refresh failed"), "the failed first load")
        assert browser.text("#devices .notice") == "Could not load: %s." % STORE_DOWN
        assert browser.card_names() == []
        assert browser.text("#device-count") == ""
        # With the daemon gone too, nginx answers for it.
        site.daemon.stop()
        browser.until(lambda: browser.text("#status") ==
                      "Refresh failed: the router's API service is not answering (502 Bad Gateway).",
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
    browser.until(lambda: browser.text("#meriko-state") == "Idle.", "the end")
    last = site.api("/meriko")["last"]
    assert browser.text("#status") == "Measured: \u2193 %s \u2191 %s." % (si(last["down"], "bit/s"), si(last["up"], "bit/s"))
    assert not shown(browser, "#meriko-msg")
    assert not browser.js("return document.querySelector('#meriko-start').disabled;")


def test_failed_measurement_start_is_reported(site, browser, sysroot):
    """The init script cannot be run: the child the daemon starts exits at once, with no result."""
    os.remove(sysroot.path("etc/init.d/brivane"))
    open_page(site, browser)
    before = site.api("/meriko")
    browser.d.find_element("css selector", "#meriko-start").click()
    browser.until(lambda: shown(browser, "#meriko-msg"), "the failure reported")
    words = "The measurement ended without a result: it may have failed to start. " \
            "The system log (under Support) may tell why."
    assert browser.text("#meriko-msg") == words
    assert browser.text("#status") == words
    assert browser.text("#meriko-state") == "Idle."
    assert site.api("/meriko")["history"] == before["history"]
    assert wait_for(lambda: "exited (127)" in site.daemon.log(), WAIT), site.daemon.log()


def test_find_sort_filter_and_current_rates(site, browser, store):
    open_page(site, browser)
    nodes = {n["Pipeline"]["mac_addr"]: n for n in site.api("/nodes")["nodes"]}
    rates = store_rates(store)
    # Every connected card's current rate is the sum of its flows' rates in the store; one that is not
    # connected shows no live rate.
    for mac in nodes:
        up, down = rates.get(mac, [0, 0])
        text = browser.text('.device[data-mac="%s"] .rate' % mac)
        if nodes[mac]["Pipeline"].get("connected") == "1":
            assert text.startswith("Now \u2191 %s \u2193 %s \u00b7 total " % (si(up, "bit/s"), si(down, "bit/s"))), mac
        else:
            assert text.startswith("total ") and "Now" not in text, (mac, text)
    assert any(nodes[m]["Pipeline"].get("connected") != "1" and sum(r) for m, r in rates.items())
    # The signal in words.
    for mac, n in nodes.items():
        if n["Pipeline"].get("wireless"):
            rssi = n["Pipeline"]["RSSI"]
            word = "strong" if rssi >= 70 else "fair" if rssi >= 40 else "weak"
            assert "Wi-Fi, %s signal" % word in browser.text('.device[data-mac="%s"]' % mac), mac
    rates = {m: r for m, r in rates.items() if nodes.get(m) and nodes[m]["Pipeline"].get("connected") == "1"}
    busy = max(rates, key=lambda m: sum(rates[m]))

    def order(by):
        browser.js("const s = document.querySelector('#device-sort'); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('input'));", by)
        return [mac for mac, _ in browser.card_names()]

    got = order("rate")
    connected = [m for m in nodes if nodes[m]["Pipeline"].get("connected") == "1"]
    assert [sum(rates.get(m, [0, 0])) for m in got[:len(connected)]] == \
        sorted((sum(rates.get(m, [0, 0])) for m in connected), reverse=True)
    got = order("bytes")
    total = {m: n["Pipeline"]["up"] + n["Pipeline"]["down"] for m, n in nodes.items()}
    assert [total[m] for m in got] == sorted(total.values(), reverse=True)
    assert len(set(total.values())) > 5
    assert order("name") == [n["Pipeline"]["mac_addr"] for n in sorted(nodes.values(), key=by_name)]

    # The rates follow the store at the next refresh: the quietest device with a flow becomes the busiest.
    order("rate")
    quiet = min(rates, key=lambda m: sum(rates[m]))
    flow = next(u for u in store.smembers("flowdb:flows") if store.get(b"flowdb:flows:%s:macaddr" % u) == quiet.encode())
    store.hset(b"flowdb:flows:%s:stat:up" % flow, "rate_bps", 987654321)
    up, down = store_rates(store)[quiet]
    browser.refreshed()
    browser.until(lambda: browser.card_names()[0][0] == quiet, "the device that became the busiest first")
    assert browser.text('.device[data-mac="%s"] .rate' % quiet).startswith(
        "Now \u2191 %s \u2193 %s" % (si(up, "bit/s"), si(down, "bit/s")))

    # Search: by name, nickname, IP or MAC, without regard to case.
    def search(q):
        browser.js("const s = document.querySelector('#device-search'); s.value = arguments[0];"
                   "s.dispatchEvent(new Event('input'));", q)
        return sorted(mac for mac, _ in browser.card_names())

    def expect(q):
        q = q.lower()
        return sorted(m for m, n in nodes.items() if any(
            q in (t or "").lower() for t in [n["UI"].get("nickname"), n["Pipeline"].get("name"), m]
            + n["Pipeline"]["ip_addr_list"]))

    for q in ("PHONE", "192.168.1.1", busy[:8].upper(), "fd00::", "tv"):
        got = search(q)
        assert got == expect(q) and got, q
        assert browser.text("#device-count") == "(%d of %d)" % (len(got), len(nodes)), q
    assert search("no such device") == [] and shown(browser, "#device-none")
    search("")
    # Devices that are not connected, or whose state is unknown, can be hidden.
    browser.js("const c = document.querySelector('#device-connected'); c.click();")
    assert sorted(mac for mac, _ in browser.card_names()) == \
        sorted(m for m, n in nodes.items() if n["Pipeline"].get("connected") == "1")
    assert 0 < len(browser.card_names()) < len(nodes)
    assert browser.errors() == []


def test_blocked_items_in_words(site, browser, store):
    open_page(site, browser)
    nodes = {n["Pipeline"]["mac_addr"]: n for n in site.api("/nodes")["nodes"]}
    flows = {f["uid"]: f for f in site.api("/flows")["flows"]}
    blocked = site.api("/blocked")
    items = browser.js("return [...document.querySelectorAll('#blocked-body li')].map(l => l.textContent);")
    text = " ".join(items)
    for mac in blocked["blocked-nodes"]:
        name = display_name(nodes[mac])
        assert ("%s (%s)" % (name, mac) if name != mac else mac) in text
        assert browser.text('.device[data-mac="%s"] .blocked' % mac) == "Blocked"
    assert browser.js("return document.querySelectorAll('.device.is-blocked').length;") == len(blocked["blocked-nodes"])
    for entry in blocked["blocked-flows"]:
        for mac, uids in entry.items():
            line = next(i for i in items if i.startswith(display_name(nodes[mac]) + ": "))
            for uid in uids:
                assert flows[uid]["name"] in line and uid not in line
    schedule = next(v for e in blocked["block-rules"] for k, v in e.items() if k.startswith("schedule"))
    line = next(i for i in items if i.startswith("schedule night: "))
    for member in schedule:
        mac, hours = member.split(";")
        start, end = hours.split("-")
        assert "%s, from %s to %s" % (display_name(nodes[mac]), start, end) in line
        assert mac not in line
    assert "parental: bittorrent; twitch; steam" in items or \
        any(i.startswith("parental: ") and all(t in i for t in ("bittorrent", "twitch", "steam")) for i in items)


def layout_problems(browser):
    """Touch targets under 44 px and boxes that scroll sideways, among the visible elements."""
    return browser.js("""
        const out = [], seen = e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 ? r : null; };
        for (const e of document.querySelectorAll('button, a, select, input:not([type=hidden])')) {
          const t = e.type === 'checkbox' ? e.closest('label') : e, r = seen(e);
          if (!r) continue;
          const b = t.getBoundingClientRect();
          if (b.height < 44 || b.width < 44) out.push('small ' + (e.id || e.textContent.trim() || e.name) + ' ' + b.width + 'x' + b.height);
        }
        for (const e of document.querySelectorAll('body *')) {
          const s = getComputedStyle(e);
          if (seen(e) && e.scrollWidth > e.clientWidth + 1 && ['auto', 'scroll'].includes(s.overflowX)) out.push('scrolls ' + e.tagName + '#' + e.id);
        }
        if (document.documentElement.scrollWidth > innerWidth) out.push('page wider than the screen');
        return out;""")


@pytest.mark.parametrize("width,height", [(390, 844), (360, 740)])
def test_phone_layout(site, width, height):
    b = Browser(width, height)
    try:
        open_page(site, b)
        assert b.js("return innerWidth;") == width
        assert layout_problems(b) == []
        # Quick links to each section.
        links = b.js("return [...document.querySelectorAll('nav a')].map(a => a.getAttribute('href'));")
        assert links == ["#devices", "#zones", "#meriko", "#blocked", "#support"]
        assert all(b.js("return !!document.querySelector(arguments[0]);", h) for h in links)
        b.d.find_element("css selector", 'nav a[href="#zones"]').click()
        b.until(lambda: abs(b.js("return document.querySelector('#zones').getBoundingClientRect().top;")) < 20,
                "the zones at the top of the screen")
        # The flows are a list, not a table that scrolls sideways; the dialogs fit.
        xbox = next(n["Pipeline"]["mac_addr"] for n in site.api("/nodes")["nodes"] if n["Pipeline"].get("name") == "Xbox")
        open_device(b, xbox)
        b.until(lambda: (b.text("#flow-count") or "") != "", "the flows")
        assert b.js("return getComputedStyle(document.querySelector('#flow-table td')).display;") == "block"
        assert b.js("return getComputedStyle(document.querySelector('#flow-table thead')).display;") == "none"
        assert layout_problems(b) == []
        click(b, "#device-dialog .close")
        b.d.find_element("css selector", "#zone-new").click()
        assert layout_problems(b) == []
        assert b.errors() == []
    finally:
        b.quit()


CLS = """
    const done = arguments[arguments.length - 1];
    let sum = 0;
    new PerformanceObserver(l => { for (const e of l.getEntries()) if (!e.hadRecentInput) sum += e.value; })
      .observe({type: 'layout-shift', buffered: true});
    setTimeout(() => done(sum), 500);"""


@pytest.mark.parametrize("width,height", [(412, 823), (1350, 940)])
def test_room_kept_while_the_page_loads(site, width, height):
    """The cumulative layout shift of a first load stays under 0.1, on a phone and on a desktop."""
    b = Browser(width, height)
    try:
        open_page(site, b)
        b.refreshed()
        assert b.js("return [innerWidth, innerHeight];") == [width, height]
        cls = b.d.execute_async_script(CLS)
        print("layout shift at %dx%d: %.3f" % (width, height, cls))
        assert cls <= 0.1
    finally:
        b.quit()


def test_dark_mode(site, browser):
    browser.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    open_page(site, browser)

    def lightness(css, prop):
        rgb = browser.js("return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]];", css, prop)
        return sum(int(v) for v in re.findall(r"\d+", rgb)[:3]) / 3

    assert lightness("body", "color") > 200 and lightness("html", "backgroundColor") < 40
    assert lightness(".device", "backgroundColor") < 60 and lightness(".device .name", "color") > 200
    click(browser, 'tr[data-zone="1"] button.edit')
    assert lightness("#zone-dialog", "backgroundColor") < 60 and lightness("#zone-form input[name=name]", "color") > 200
    browser.screenshot(os.path.join(SHOTS, "webui-dark.png"), 1280)
    assert browser.errors() == []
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
