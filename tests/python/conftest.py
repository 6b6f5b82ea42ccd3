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
    import subprocess
    import sys
    import urllib.request

    servers = []

    class Server:
        def __init__(self, options):
            self.process = subprocess.Popen(
                [sys.executable, str(Path(__file__).with_name("storage_server.py")), *options],
                stdout=subprocess.PIPE, text=True)
            self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

        def requests(self):
            with urllib.request.urlopen(self.url + "/_requests") as answer:
                return json.load(answer)

    def start(*options):
        server = Server(options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.process.kill()
        server.process.wait()
