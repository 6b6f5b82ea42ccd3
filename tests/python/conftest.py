import textwrap
from pathlib import Path

import pytest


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
