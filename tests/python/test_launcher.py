"""`kestrivan run` must be indistinguishable from plain python for the program it runs."""

import signal
import sys

import pytest

from support import profiler_lines_removed, run_kestrivan, run_python

SCRIPTS = {
    "prints": "print('hello'); import sys; print('err', file=sys.stderr)",
    "reads_stdin": "import sys; data = sys.stdin.read(); print(data.upper(), end='')",
    "argv_and_path": (
        "import sys, os\n"
        "print(sys.argv)\n"
        "print(sys.path[0] == os.path.dirname(os.path.realpath(__file__)))\n"
        "print(__name__, os.path.isabs(__file__), __spec__, __package__)\n"
        "import __main__; print(__main__.__dict__ is globals())\n"
    ),
    "uncaught": (
        "def inner():\n"
        "    raise ValueError('bad value')\n"
        "def outer():\n"
        "    inner()\n"
        "outer()\n"
    ),
    "chained": (
        "try:\n"
        "    {}['k']\n"
        "except KeyError as e:\n"
        "    raise RuntimeError('wrapped') from e\n"
    ),
    "exit_code": "import sys; print('bye'); sys.exit(3)",
    "exit_message": "import sys; sys.exit('fatal: nothing to do')",
    "syntax_error": "x = (1,\n",
    "keyboard_interrupt": "raise KeyboardInterrupt",
}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_script_behaves_like_plain_python(name, write, tmp_path):
    script = write(f"{name}.py", SCRIPTS[name])
    args = [str(script.name), "first", "--flag", "-m"]
    plain = run_python(args, cwd=tmp_path, input="some input\n")
    profiled = run_kestrivan(["run", *args], cwd=tmp_path, input="some input\n")
    assert profiled.stdout == plain.stdout
    assert profiler_lines_removed(profiled.stderr) == plain.stderr
    assert profiled.returncode == plain.returncode
    if name == "exit_code":
        assert plain.returncode == 3
    if name == "keyboard_interrupt":
        assert plain.returncode == -signal.SIGINT


def test_module_with_relative_imports(write, tmp_path):
    write("pkg/__init__.py", "")
    write("pkg/helper.py", "VALUE = 42\n")
    write(
        "pkg/tool.py",
        """
        import sys
        from . import helper
        from .helper import VALUE
        print(__name__, __package__, sys.argv[1:], helper.VALUE, VALUE)
        print(sys.argv[0] == __file__, __spec__.name)
        """,
    )
    plain = run_python(["-m", "pkg.tool", "a", "-b"], cwd=tmp_path)
    for args in (["run", "-m", "pkg.tool", "a", "-b"], ["run", "-mpkg.tool", "a", "-b"]):
        profiled = run_kestrivan(args, cwd=tmp_path)
        assert profiled.returncode == 0, profiled.stderr
        assert profiled.stdout == plain.stdout == "__main__ pkg ['a', '-b'] 42 42\nTrue pkg.tool\n"


def test_package_main_and_missing_module(write, tmp_path):
    write("app/__init__.py", "")
    write("app/__main__.py", "print('app main', __name__)")
    profiled = run_kestrivan(["run", "-m", "app"], cwd=tmp_path)
    assert profiled.stdout == "app main __main__\n"
    missing = run_kestrivan(["run", "-m", "no_such_module_here"], cwd=tmp_path)
    assert missing.returncode == 1
    assert "No module named no_such_module_here" in missing.stderr


def test_script_imports_its_own_folder(write, tmp_path):
    write("jobs/lib.py", "def greet():\n    return 'from lib'\n")
    write("jobs/main.py", "import lib\nprint(lib.greet())\n")
    # Started from another directory: the script's folder, not the cwd, is on sys.path.
    profiled = run_kestrivan(["run", "jobs/main.py"], cwd=tmp_path)
    assert profiled.returncode == 0, profiled.stderr
    assert profiled.stdout == "from lib\n"


def test_missing_script_fails_like_python(tmp_path):
    profiled = run_kestrivan(["run", "nope.py"], cwd=tmp_path)
    assert profiled.returncode == 2
    assert "can't open file" in profiled.stderr and "nope.py" in profiled.stderr


@pytest.mark.parametrize(
    "args, code, text",
    [
        ([], 2, "usage: kestrivan"),
        (["--help"], 0, "usage: kestrivan"),
        (["run"], 2, "run needs a script, -m module, -c code or -"),
        (["run", "-c"], 2, "-c needs the code to run"),
        (["run", "--bogus", "x.py"], 2, "unknown option --bogus"),
        (["run", "--job-id"], 2, "--job-id needs a value"),
        (["frobnicate"], 2, "unknown command 'frobnicate'"),
    ],
)
def test_command_line_errors_and_help(args, code, text):
    result = run_kestrivan(args)
    assert result.returncode == code
    assert text in result.stdout + result.stderr


def test_version_matches_package():
    import kestrivan

    result = run_kestrivan(["--version"])
    assert result.stdout == f"kestrivan {kestrivan.__version__}\n"
    assert kestrivan.__version__.count(".") == 2


def test_console_script_entry_point(write, tmp_path):
    import shutil

    exe = shutil.which("kestrivan") or str(__import__("pathlib").Path(sys.executable).with_name("kestrivan"))
    script = write("p.py", "print('via entry point')")
    from support import run

    result = run([exe, "run", str(script)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "via entry point\n"
