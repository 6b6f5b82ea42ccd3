"""The report page in a real browser: its pinned front-end files, its graphs and its timeline zoom.

The browser never reaches the network. For the default page, CDN requests are answered from the
copies in vendor/ (byte-identical to the published files, so the page's integrity checks must
pass) and every other request is aborted; the page made with --offline-report gets no answer at all.
"""

import json
import re
import time
from datetime import datetime
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from support import clean_env, require_headless_chromium, run_kestrivan

require_headless_chromium()

VENDOR = Path(__file__).with_name("vendor")
CDN = re.compile(r"https://cdn\.jsdelivr\.net/npm/([^@/]+)@([^/]+)/(.+)")
VERSION_CHECK = "https://pypi.org/pypi/kestrivan/json"
JQUERY = "jquery-3.6.0/dist/jquery.min.js"

# Two busy numpy threads beside the main thread, which holds a 40 MB array to the end, and at the
# peak, for a moment it notes down, 96 MB more.
JOB = """
import threading
import time
from pathlib import Path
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
time.sleep(0.3)
began = time.time()
spike = np.ones((12_000, 1_000))
time.sleep(0.15)
ended = time.time()
del spike
time.sleep(0.3)
Path(__file__).with_name("peak.txt").write_text(f"{began} {ended}")
print(block.sum())
"""


def profile_job(root, *options):
    script = root / "job.py"
    script.write_text(JOB)
    out = root / "report"
    result = run_kestrivan(["run", *options, "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(root / "no-config")))
    assert result.returncode == 0, result.stderr
    assert (out / "index.html").is_file(), result.stderr
    return out


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    return profile_job(tmp_path_factory.mktemp("browser"))


@pytest.fixture(scope="module")
def offline_report(tmp_path_factory):
    return profile_job(tmp_path_factory.mktemp("browser-offline"), "--offline-report")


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


def open_report(browser, report, replace=None, cdn=True):
    """Opens the report offline; `replace` maps vendor paths to the bytes to serve in their place.
    Without `cdn`, CDN requests are aborted like every other."""
    page = browser.new_page()
    page.set_default_timeout(15_000)
    visit = Visit(page)

    def route(route):
        url = route.request.url
        match = CDN.fullmatch(url) if cdn else None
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


@pytest.fixture(params=["default", "offline"])
def either_visit(request, browser):
    """The default page with its CDN files served, or the --offline-report page with none."""
    report = request.getfixturevalue("report" if request.param == "default" else "offline_report")
    visit = open_report(browser, report, cdn=request.param == "default")
    visit.report = report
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


def test_every_graph_loads_and_only_the_normal_flamegraphs_start_open(either_visit):
    visit, report = either_visit, either_visit.report
    page = visit.page
    details = page.evaluate("""Array.from(document.querySelectorAll('details'))
        .filter(d => d.querySelector('summary strong'))
        .map(d => [d.querySelector('summary strong').textContent, d.open])""")
    assert details == [["Combined threads flamegraph", True], ["Reversed threads flamegraph", False],
                       ["Tracked memory over time", True],
                       ["Normal memory graph", True], ["Reversed memory graph", False]]

    # Graphs in closed sections load once opened, as when a reader clicks them.
    for title in ["Reversed threads flamegraph", "Reversed memory graph"]:
        page.click(f"summary:has-text('{title}')")
    sources = page.eval_on_selector_all("object", "objects => objects.map(o => o.getAttribute('data'))")
    timelines = [s for s in sources if s.startswith("performance/thread-")]
    assert len(timelines) >= 3, sources  # main thread and the two workers
    assert {"performance.svg", "performance-reversed.svg", "memory-over-time.svg", "peak-memory.svg",
            "peak-memory-reversed.svg", "performance/timeline_axis.svg"} <= set(sources)
    for source in sources:
        root = visit.frame_root((report / source).as_uri())
        assert root is not None, f"{source} never loaded"
        name, children, parse_error = root
        assert (name, parse_error) == ("svg", False), source
        assert children > 0, source
    images = page.eval_on_selector_all(
        "#timelineView img", "images => images.map(i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])")
    assert images and all(loaded for _, loaded in images), images

    # Nothing went wrong on the way; offline, the version check is the one request, and it fails quietly.
    page.wait_for_load_state("networkidle")
    assert visit.aborted == [VERSION_CHECK]
    assert visit.page_errors == []
    assert [e for e in visit.console_errors if e[1] != VERSION_CHECK] == []


def test_the_memory_chart_marks_the_peak_when_the_job_was_at_its_peak(either_visit):
    visit, report = either_visit, either_visit.report
    page = visit.page
    data = json.loads((report / "memory-over-time.json").read_text())
    began, ended = map(float, (report.parent / "peak.txt").read_text().split())
    started = page.evaluate("""Array.from(document.querySelectorAll('p'))
        .find(p => p.textContent.startsWith('Job started:')).textContent.slice('Job started:'.length).trim()""")
    start = datetime.fromisoformat(started).timestamp()

    page.wait_for_load_state("load")
    name, _, parse_error = visit.frame_root((report / "memory-over-time.svg").as_uri())
    assert (name, parse_error) == ("svg", False)
    frame = next(f for f in page.frames if f.url.endswith("/memory-over-time.svg"))
    # Where the browser draws the marker, as a fraction of the chart's width, which is the job's time.
    fraction = frame.evaluate("""() => {
        const box = document.querySelector('#peak circle').getBBox();
        return (box.x + box.width / 2) / document.documentElement.viewBox.baseVal.width;
    }""")
    marker_ms = fraction * data["total_ms"]
    tick = 47
    assert (began - start) * 1000 - tick <= marker_ms <= (ended - start) * 1000 + tick, \
        (marker_ms, (began - start) * 1000, (ended - start) * 1000)
    # And at the height of the job's peak, which its label names as the flamegraphs do.
    label = frame.text_content("#peak text")
    assert label.startswith(f"Peak {data['peak_bytes'] / 2**20:.1f} MiB at "), label
    assert data["peak_bytes"] >= 130 * 2**20
    assert visit.page_errors == []


def test_sections_fold_and_a_graph_goes_full_screen(either_visit):
    page = either_visit.page
    summary = "summary:has-text('Combined threads flamegraph')"
    assert page.eval_on_selector(summary, "s => s.parentElement.open") is True
    page.click(summary)
    assert page.eval_on_selector(summary, "s => s.parentElement.open") is False
    page.click(summary)
    page.click("input[value='Full screen'][onclick*='#peak-memory-svg']")
    page.wait_for_function("document.fullscreenElement !== null")
    assert page.evaluate("document.fullscreenElement.id") == "peak-memory-svg"
    page.evaluate("document.exitFullscreen()")
    page.wait_for_function("document.fullscreenElement === null")


def percent(text):
    """A style length in %, as the browser keeps it (six significant digits)."""
    assert text.endswith("%"), text
    return pytest.approx(float(text[:-1]), rel=1e-5, abs=1e-5)


def zoom_state(page):
    return page.evaluate("""() => {
        const view = document.getElementById('timelineView');
        return [parseFloat(timelineStartPercentage.value), parseFloat(timelineEndPercentage.value),
                view.style.width, view.style.left,
                [...new Set(Array.from(document.querySelectorAll('.timeline-headline'), h => h.style.left))]];
    }""")


def test_dragging_the_slider_handles_zooms_the_timelines(either_visit):
    page = either_visit.page
    page.wait_for_load_state("load")
    page.wait_for_timeout(300)  # the front end sets the slider up once the document is ready
    slider = page.locator("#timelineSlider")
    slider.scroll_into_view_if_needed()
    bar = slider.bounding_box()
    handles = page.locator("#timelineSlider .slider-handle")

    def drag(handle, fraction):
        box = handles.nth(handle).bounding_box()
        page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
        page.mouse.down()
        # The handle's centre travels between half a handle in from either end of the bar.
        target = bar["x"] + box["width"] / 2 + fraction * (bar["width"] - box["width"])
        page.mouse.move(target, box["y"] + box["height"] / 2, steps=8)
        page.mouse.up()

    drag(0, 0.25)
    drag(1, 0.75)
    page.wait_for_function("document.getElementById('timelineView').style.width !== ''")
    page.wait_for_timeout(700)  # the default page's slider animates its last move
    start, end, width, left, headline_lefts = zoom_state(page)
    assert abs(start - 25) <= 1 and abs(end - 75) <= 1, (start, end)
    # The chosen range fills the window: the view is 100/span wide and shifted by its start.
    span = (end - start) / 100
    assert 100 / span == percent(width)
    assert -start / span == percent(left)
    assert len(headline_lefts) == 1 and start == percent(headline_lefts[0])
    assert either_visit.page_errors == []


def test_offline_slider_takes_exact_values_from_its_inputs_and_keys(browser, offline_report):
    visit = open_report(browser, offline_report, cdn=False)
    page = visit.page
    try:
        page.wait_for_load_state("load")

        def set_inputs(start, end):
            page.evaluate("""([start, end]) => {
                for (const [id, value] of [['timelineStartPercentage', start], ['timelineEndPercentage', end]]) {
                    const input = document.getElementById(id);
                    input.value = value;
                    input.dispatchEvent(new Event('change'));
                }
            }""", [start, end])

        set_inputs(25, 75)
        page.wait_for_function("document.getElementById('timelineView').style.width === '200%'")
        assert zoom_state(page) == [25, 75, "200%", "-50%", ["25%"]]
        # The handles never cross: a start beyond the end stops at it.
        set_inputs(90, 75)
        page.wait_for_function("timelineStartPercentage.value === '75'")
        # Keys move the focused handle: one step, ten with shift, the ends with Home and End.
        page.focus("#timelineSlider .slider-handle >> nth=0")
        page.keyboard.press("Home")
        page.keyboard.press("Shift+ArrowRight")
        page.keyboard.press("ArrowRight")
        page.focus("#timelineSlider .slider-handle >> nth=1")
        page.keyboard.press("End")
        page.wait_for_function("timelineEndPercentage.value === '100'")
        # The inputs follow each key at once; the view follows at the next animation frame, so
        # wait for the view of the final range (kept to six digits), not merely for one that moved.
        page.wait_for_function(
            "Math.abs(parseFloat(document.getElementById('timelineView').style.width) - 100 / 0.89) < 1e-3")
        start, end, width, left, _ = zoom_state(page)
        assert [start, end] == [11, 100]
        assert (100 / 0.89, -11 / 0.89) == (percent(width), percent(left))
        aria = page.eval_on_selector_all("#timelineSlider .slider-handle", "hs => hs.map(h => h.getAttribute('aria-valuenow'))")
        assert aria == ["11", "100"]
        assert visit.page_errors == []
    finally:
        page.close()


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
