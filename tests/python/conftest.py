import signal
import textwrap
from pathlib import Path

import pytest

import support

# A suite started in the background by a non-interactive shell inherits SIGINT ignored, and so would
# every program it runs, plain or profiled: the Ctrl-C cases need the usual disposition.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The end-to-end suites that run once per call-stack capture mode, with the same expectations.
BOTH_CAPTURE_MODES = {
    "test_callstacks", "test_memory_trace", "test_performance", "test_jobs", "test_report_browser",
    "test_children", "test_parity", "test_fork", "test_native_threads", "test_cpython_regression",
    "test_third_party_suites", "test_descriptors",
}


def pytest_generate_tests(metafunc):
    if "stack_capture" in metafunc.fixturenames:
        module = metafunc.module.__name__.rpartition(".")[2]
        modes = ["hook", "frames"] if module in BOTH_CAPTURE_MODES else [support.DEFAULT_STACK_CAPTURE]
        metafunc.parametrize("stack_capture", modes, indirect=True, scope="function")


@pytest.fixture(autouse=True)
def stack_capture(request):
    """The capture mode every profiled run of the test uses (through `support.clean_env`)."""
    mode = getattr(request, "param", support.DEFAULT_STACK_CAPTURE)
    support.STACK_CAPTURE = mode
    yield mode
    support.STACK_CAPTURE = support.DEFAULT_STACK_CAPTURE


@pytest.fixture
def write(tmp_path):
    def write(relative: str, source: str) -> Path:
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))
        return path
    return write


@pytest.fixture
def storage_server():
    """Starts the loopback storage service with the given options; returns its URL and requests."""
    import json
    import ssl
    import subprocess
    import sys
    import urllib.request

    servers = []

    class Server:
        def __init__(self, options):
            self.process = subprocess.Popen(
                [sys.executable, str(Path(__file__).with_name("storage_server.py")), *options],
                stdout=subprocess.PIPE, text=True)
            scheme = "https" if "--tls-cert" in options else "http"
            self.url = f"{scheme}://127.0.0.1:{int(self.process.stdout.readline())}"

        def requests(self):
            # The test's own look at what arrived; the profiler itself never skips verification.
            context = ssl._create_unverified_context() if self.url.startswith("https") else None
            with urllib.request.urlopen(self.url + "/_requests", context=context) as answer:
                return json.load(answer)

    def start(*options):
        server = Server(options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.process.kill()
        server.process.wait()


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium, one per test module that asks for it."""
    from playwright import sync_api

    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=support.CHROMIUM, headless=True)
        yield browser
        browser.close()
