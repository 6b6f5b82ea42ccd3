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
