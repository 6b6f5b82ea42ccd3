"""Storing the report storage credentials from the command line and from Python."""

import os
import stat

from support import clean_env, run_kestrivan, run_python


def test_login_stores_private_file_without_showing_the_secret(tmp_path):
    env = clean_env(XDG_CONFIG_HOME=str(tmp_path / "config"))
    result = run_kestrivan(["login", "--access-key", "ak-123", "--secret-from-stdin"], env=env,
                           input="very-secret-value\n")
    assert result.returncode == 0, result.stderr
    path = tmp_path / "config" / "kestrivan" / "access_token.toml"
    assert str(path) in result.stdout
    assert "very-secret-value" not in result.stdout + result.stderr
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    text = path.read_text()
    assert text.startswith("[api_token]\n") and "ak-123" in text and "very-secret-value" in text


def test_login_refuses_empty_secret(tmp_path):
    env = clean_env(XDG_CONFIG_HOME=str(tmp_path))
    result = run_kestrivan(["login", "--access-key", "ak", "--secret-from-stdin"], env=env, input="\n")
    assert result.returncode == 1
    assert not (tmp_path / "kestrivan").exists()


def test_store_api_token_from_python(tmp_path):
    code = """
from kestrivan import _library
setup = _library.load_module("_kestrivan_setup")
print(setup.store_api_token.__doc__)
print(setup.store_api_token(access_key="k", access_secret="s"))
"""
    result = run_python(["-c", code], env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "cfg")))
    assert result.returncode == 0, result.stderr
    doc, path = result.stdout.splitlines()[-2:]
    assert doc == "Python API for storing an API token on the filesystem."
    assert path == str(tmp_path / "cfg" / "kestrivan" / "access_token.toml")
    assert os.path.exists(path)

    # A configuration directory that cannot be created is a RuntimeError with the reason.
    blocked = tmp_path / "file"
    blocked.write_text("")
    failing = run_python(["-c", "from kestrivan import _library\n"
                          "try:\n"
                          "    _library.load_module('_kestrivan_setup').store_api_token('k', 's')\n"
                          "except RuntimeError as e:\n"
                          "    print('RuntimeError', e)\n"],
                         env=clean_env(XDG_CONFIG_HOME=str(blocked)))
    assert failing.stdout.startswith("RuntimeError Not a directory"), failing.stdout + failing.stderr
