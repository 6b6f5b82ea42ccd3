"""The report page in a real browser: its pinned front-end files, its graphs and its timeline zoom.

The browser never reaches the network: CDN requests are answered from the copies in vendor/
(byte-identical to the published files, so the page's integrity checks must pass) and every other
request is aborted.
"""

import os
import re
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from support import clean_env, run_kestrivan

CHROMIUM = "/usr/bin/chromium"
if not os.access(CHROMIUM, os.X_OK):
    pytest.skip(f"{CHROMIUM} not found (Debian package chromium)", allow_module_level=True)
sync_api = pytest.importorskip("playwright.sync_api", reason="Python package playwright is not installed")

VENDOR = Path(__file__).with_name("vendor")
CDN = re.compile(r"https://cdn\.jsdelivr\.net/npm/([^@/]+)@([^/]+)/(.+)")
VERSION_CHECK = "https://pypi.org/pypi/kestrivan/json"
JQUERY = "jquery-3.6.0/dist/jquery.min.js"

# Two busy numpy threads beside the main thread, which holds a 40 MB array at the peak.
JOB = """
import threading
import numpy as np

def multiply():
    a = np.random.default_rng(0).random((300, 300))
    for _ in range(40):
        a = a @ a
        a /= a.max()

workers = [threading.Thread(target=multiply, name=f"multiply-{i}") for i in range(2)]
for worker in workers:
    worker.start()
block = np.ones((5_000, 1_000))
for worker in workers:
    worker.join()
print(block.sum())
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("browser")
    script = root / "job.py"
    script.write_text(JOB)
    out = root / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(root / "no-config")))
    assert result.returncode == 0, result.stderr
    assert (out / "index.html").is_file(), result.stderr
    return out


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
        yield browser
        browser.close()


@dataclass
class Visit:
    page: object
    served: list = field(default_factory=list)
    aborted: list = field(default_factory=list)
    page_errors: list = field(default_factory=list)
    console_errors: list = field(default_factory=list)

    def frame_root(self, url, timeout=15.0):
        """The root element name of the loaded document at `url` (an <object>'s SVG) and any XML parse error."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for frame in self.page.frames:
                if frame.url == url:
                    frame.wait_for_load_state()
                    return frame.evaluate(
                        "[document.documentElement.localName, document.documentElement.childElementCount,"
                        " document.querySelector('parsererror') !== null]")
            self.page.wait_for_timeout(100)
        return None


def open_report(browser, report, replace=None):
    """Opens the report offline; `replace` maps vendor paths to the bytes to serve in their place."""
    page = browser.new_page()
    page.set_default_timeout(15_000)
    visit = Visit(page)

    def route(route):
        url = route.request.url
        match = CDN.fullmatch(url)
        if match:
            relative = f"{match[1]}-{match[2]}/{match[3]}"
            path = VENDOR / relative
            if path.is_file():
                visit.served.append(relative)
                body = (replace or {}).get(relative, path.read_bytes())
                kind = "text/css" if path.suffix == ".css" else "application/javascript"
                # The page loads them with crossorigin="anonymous": integrity is only checked on CORS responses.
                return route.fulfill(status=200, body=body,
                                     headers={"Content-Type": kind, "Access-Control-Allow-Origin": "*"})
        visit.aborted.append(url)
        return route.abort()

    page.route(lambda url: not url.startswith("file:"), route)
    page.on("pageerror", lambda error: visit.page_errors.append(str(error)))
    page.on("console", lambda message: message.type == "error" and visit.console_errors.append(
        (message.text, message.location.get("url", ""))))
    page.goto((report / "index.html").as_uri())
    return visit


@pytest.fixture
def visit(browser, report):
    visit = open_report(browser, report)
    yield visit
    visit.page.close()


def test_pinned_scripts_pass_their_integrity_checks_and_run_without_errors(visit):
    assert visit.page.evaluate("[typeof jQuery, typeof Foundation]") == ["function", "object"]
    assert sorted(visit.served) == sorted([
        "foundation-sites-6.7.4/dist/css/foundation.min.css", "foundation-sites-6.7.4/dist/js/foundation.min.js",
        JQUERY])
    # Offline, the version check fails quietly: one failed request, nothing thrown.
    visit.page.wait_for_load_state("networkidle")
    assert visit.aborted == [VERSION_CHECK]
    assert visit.page_errors == []
    assert [e for e in visit.console_errors if e[1] != VERSION_CHECK] == []
    assert visit.page.text_content("#latestKestrivanVersion") == ""


def test_every_graph_loads_and_only_the_normal_flamegraphs_start_open(visit, report):
    page = visit.page
    details = page.evaluate("""Array.from(document.querySelectorAll('details'))
        .filter(d => d.querySelector('summary strong'))
        .map(d => [d.querySelector('summary strong').textContent, d.open])""")
    assert details == [["Combined threads flamegraph", True], ["Reversed threads flamegraph", False],
                       ["Normal memory graph", True], ["Reversed memory graph", False]]

    # Graphs in closed sections load once opened, as when a reader clicks them.
    for title in ["Reversed threads flamegraph", "Reversed memory graph"]:
        page.click(f"summary:has-text('{title}')")
    sources = page.eval_on_selector_all("object", "objects => objects.map(o => o.getAttribute('data'))")
    timelines = [s for s in sources if s.startswith("performance/thread-")]
    assert len(timelines) >= 3, sources  # main thread and the two workers
    assert {"performance.svg", "performance-reversed.svg", "peak-memory.svg", "peak-memory-reversed.svg",
            "performance/timeline_axis.svg"} <= set(sources)
    for source in sources:
        root = visit.frame_root((report / source).as_uri())
        assert root is not None, f"{source} never loaded"
        name, children, parse_error = root
        assert (name, parse_error) == ("svg", False), source
        assert children > 0, source
    images = page.eval_on_selector_all(
        "#timelineView img", "images => images.map(i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])")
    assert images and all(loaded for _, loaded in images), images


def test_slider_zooms_the_timeline_to_the_selected_range(visit):
    page = visit.page

    def move(start, end):
        page.evaluate("""([start, end]) => {
            document.getElementById('timelineView').style.width = '';
            $('#timelineStartPercentage').val(start);
            $('#timelineEndPercentage').val(end);
            $('#timelineSlider').foundation('setHandles');
        }""", [start, end])
        page.wait_for_function("document.getElementById('timelineView').style.width !== ''")
        return page.evaluate("""() => {
            const view = document.getElementById('timelineView');
            return [view.style.width, view.style.left,
                    [...new Set(Array.from(document.querySelectorAll('.timeline-headline'), h => h.style.left))]];
        }""")

    # The middle half fills the window; headlines shift to stay at the window's left edge.
    assert move(25, 75) == ["200%", "-50%", ["25%"]]
    assert move(0, 100) == ["100%", "0%", ["0%"]]
    assert page.evaluate("[timelineStartPercentage.value, timelineEndPercentage.value]") == ["0", "100"]
    assert visit.page_errors == []


def test_a_tampered_script_is_refused(browser, report):
    original = (VENDOR / JQUERY).read_bytes()
    tampered = original.replace(b"jQuery v3.6.0", b"jQuery v3.6.1", 1)
    assert len(tampered) == len(original) and tampered != original
    visit = open_report(browser, report, replace={JQUERY: tampered})
    try:
        assert JQUERY in visit.served
        assert visit.page.evaluate("typeof jQuery") == "undefined"
        assert any("integrity" in text and "jquery" in text for text, _ in visit.console_errors), \
            visit.console_errors
    finally:
        visit.page.close()
