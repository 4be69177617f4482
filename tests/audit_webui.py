"""Audits of the reference web page, over the sample data served by nginx: axe-core in headless Chromium
(the page and each of its dialogs, at a desktop's and a phone's width, in the light and the dark scheme)
and Lighthouse (accessibility and performance, as a phone and as a desktop), each printing its figures.

The tools are pinned in tests/webui-audit (package.json, package-lock.json); scripts/test installs them
there with `npm ci` and runs this file by name (it is not collected with the other tests). Both drive
Debian's chromium; none of them downloads a browser of its own."""
import json
import os
import subprocess
import tempfile

import pytest

from conftest import HERE, wait_for
from test_webui import Browser, Site, browser_tools, click, is_open, open_page

MODULES = os.environ.get("VUMOQ_AUDIT_MODULES", os.path.join(HERE, "webui-audit", "node_modules"))
SERIOUS = ("serious", "critical")


def module(rel):
    path = os.path.join(MODULES, rel)
    if not os.path.exists(path):
        pytest.fail("%s is missing: run `npm ci` in tests/webui-audit (scripts/test does)" % path)
    return path


@pytest.fixture
def site(tmpdir_path, sysroot, start_daemon, store, redis_server):
    s = Site(tmpdir_path, sysroot, start_daemon, redis_server.sock)
    yield s
    s.stop()


def axe(browser, source, what):
    """axe-core's default rule set on the document as it is now: the serious and critical violations."""
    result = browser.d.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "if (!window.axe) { const s = document.createElement('script'); s.textContent = arguments[0];"
        " document.head.append(s); }"
        "axe.run(document, {resultTypes: ['violations']}).then(r => done({"
        " violations: r.violations.map(v => ({id: v.id, impact: v.impact, nodes: v.nodes.map(n => n.target.join(' '))})),"
        " passes: r.passes.length}), e => done({error: String(e)}));", source)
    assert "error" not in result, result
    bad = [v for v in result["violations"] if v["impact"] in SERIOUS]
    print("axe %-34s %2d rules passed, %d violations, %d serious or critical%s" % (
        what, result["passes"], len(result["violations"]), len(bad),
        "".join("\n    %s (%s): %s" % (v["id"], v["impact"], ", ".join(v["nodes"][:5])) for v in result["violations"])))
    return bad


@pytest.mark.parametrize("scheme", ["light", "dark"])
@pytest.mark.parametrize("width,height", [(1280, 900), (390, 844)])
def test_axe_finds_nothing_serious(site, width, height, scheme):
    source = open(module("axe-core/axe.min.js")).read()
    b = Browser(width, height)
    try:
        b.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        open_page(site, b)
        tag = "%d px, %s" % (width, scheme)
        bad = axe(b, source, "page (%s)" % tag)
        xbox = next(n["Pipeline"]["mac_addr"] for n in site.api("/nodes")["nodes"] if n["Pipeline"].get("name") == "Xbox")
        click(b, '.device[data-mac="%s"]' % xbox)
        b.until(lambda: (b.text("#flow-count") or "") != "", "the device's flows")
        bad += axe(b, source, "device dialog (%s)" % tag)
        click(b, "#device-dialog .close")
        click(b, 'tr[data-zone="1"] button.edit')
        bad += axe(b, source, "zone dialog (%s)" % tag)
        click(b, "#zone-dialog .close")
        click(b, 'tr[data-zone="1"] button.delete')
        assert wait_for(lambda: is_open(b, "#confirm-dialog"), 5)
        bad += axe(b, source, "delete confirmation (%s)" % tag)
        click(b, "#confirm-dialog button.close")
        assert bad == []
    finally:
        b.quit()


def lighthouse(url, preset):
    chromium, _, _ = browser_tools()
    profile = tempfile.mkdtemp(prefix="vumoq-lighthouse-")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    out = os.path.join(profile, "report.json")
    argv = ["node", module("lighthouse/cli/index.js"), url, "--quiet", "--output=json", "--output-path=" + out,
            "--only-categories=accessibility,performance", "--no-enable-error-reporting",
            "--chrome-flags=" + " ".join(flags)]
    if preset == "desktop":
        argv.append("--preset=desktop")
    env = dict(os.environ, CHROME_PATH=chromium)
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    assert p.returncode == 0, p.stdout.decode("utf-8", "replace")[-3000:]
    with open(out) as f:
        report = json.load(f)
    subprocess.run(["rm", "-rf", profile])
    return report


@pytest.mark.parametrize("preset", ["mobile", "desktop"])
def test_lighthouse_scores(site, preset):
    report = lighthouse(site.url, preset)
    cats, audits = report["categories"], report["audits"]
    a11y, perf = cats["accessibility"]["score"], cats["performance"]["score"]
    cls = audits["cumulative-layout-shift"]["numericValue"]
    failed = [a["id"] for a in cats["accessibility"]["auditRefs"]
              if audits[a["id"]]["score"] is not None and audits[a["id"]]["score"] < 1]
    print("lighthouse %-7s accessibility %3d, performance %3d, CLS %.3f, LCP %.0f ms, TBT %.0f ms, FCP %.0f ms%s" % (
        preset, round(a11y * 100), round(perf * 100), cls, audits["largest-contentful-paint"]["numericValue"],
        audits["total-blocking-time"]["numericValue"], audits["first-contentful-paint"]["numericValue"],
        "; accessibility audits failed: " + ", ".join(failed) if failed else ""))
    assert a11y == 1, failed
    assert cls <= 0.1
    if preset == "mobile":
        assert perf >= 0.9
