"""The report survives every way the storage service, the credentials or the disk can fail, and the
summary says what happened."""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile

import pytest

from support import clean_env, run_kestrivan

# The program's own results must come through untouched: output and a status of its own.
PROGRAM = """
import sys
data = bytearray(20_000_000)
print("ok")
sys.exit(3)
"""

# Short enough that a hung service costs the suite seconds, not the production minute.
UPLOAD_TIMEOUT = "3"


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture(scope="module")
def untrusted_certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    directory = tmp_path_factory.mktemp("tls")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return ["--tls-cert", str(cert), "--tls-key", str(key)]


# (server options or None for nothing listening, what the summary's reason says)
FAULTS = {
    "refused": (None, r"could not connect \(Connection refused\)"),
    "500": (["--create-status", "500"], r"HTTP status 500 \(answer: \"refused\"\)"),
    "401": (["--create-status", "401"], r"Failed to authenticate: Make sure you're using the correct API key"),
    "403": (["--create-status", "403"], r"HTTP status 403 \(answer: \"refused\"\)"),
    "302": (["--create-status", "302"], r"HTTP status 302 \(redirect to http://127\.0\.0\.1:1/elsewhere, not followed\)"),
    "302 to the upload": (["--report-statuses", "302,302,302,302,302"], r"Failed to finish the job: .*HTTP status 302"),
    "bad JSON": (["--create-body", "<html>oops</html>"], r"invalid JSON"),
    "oversized JSON": (["--create-oversized", str(3 << 30)], r"the answer is longer than 65536 bytes"),
    "reset mid-upload": (["--report-reset"], r"Failed to finish the job: .*/report: the connection broke"),
    "never answers": (["--report-hang", "3600"],
                      rf"did not finish the upload within {UPLOAD_TIMEOUT} s \(KESTRIVAN_UPLOAD_TIMEOUT\)"),
    "untrusted TLS": ("tls", r"https://127\.0\.0\.1:\d+/v1/jobs/create: the service's TLS certificate is not trusted"),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_storage_faults_keep_the_local_report_and_say_why(fault, write, tmp_path, storage_server,
                                                           request):
    options, reason = FAULTS[fault]
    if options is None:
        url = closed_port_url()
    elif options == "tls":
        url = storage_server(*request.getfixturevalue("untrusted_certificate")).url
    else:
        url = storage_server(*options).url
    script = write("job.py", PROGRAM)
    out = tmp_path / "out"
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = clean_env(KESTRIVAN_SERVER=url, KESTRIVAN_ACCESS_KEY="test-key", KESTRIVAN_ACCESS_SECRET="test-secret",
                    KESTRIVAN_UPLOAD_TIMEOUT=UPLOAD_TIMEOUT, TMPDIR=str(temporary))
    # The bound: registration gives up after about 5 s, the upload after the time-out; the
    # subprocess limit is only a generous guard against a hang.
    result = run_kestrivan(["run", "--output-path", str(out), str(script)], env=env, timeout=120)

    assert result.returncode == 3, result.stderr
    assert result.stdout == "ok\n"
    page = (out / "index.html").read_text()
    assert "<html" in page and (out / "peak-memory.svg").stat().st_size > 0
    assert f"=kestrivan= Report: {out / 'index.html'}\n" in result.stderr
    summary = re.search(r"=kestrivan= The report was not uploaded: (.*)\n", result.stderr)
    assert summary and re.search(reason, summary.group(1)), result.stderr
    assert "Download key" not in result.stderr and "test-secret" not in result.stderr
    assert not list(temporary.glob("kestrivan-report-*")), "the temporary archive was left behind"


def test_without_an_output_path_a_failed_upload_keeps_the_report_in_the_working_directory(write, tmp_path):
    script = write("job.py", "import os\nos.chdir('/')\nprint('ok')\n")
    env = clean_env(KESTRIVAN_SERVER=closed_port_url(), KESTRIVAN_ACCESS_KEY="k", KESTRIVAN_ACCESS_SECRET="s")
    result = run_kestrivan(["run", str(script)], env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    reports = list((tmp_path / "kestrivan-reports").glob("*/index.html"))
    assert len(reports) == 1, result.stderr
    assert f"=kestrivan= Report: {reports[0]}\n" in result.stderr
    assert "The report was not uploaded: Registration failed" in result.stderr


CREDENTIALS = {
    # file contents (None: no file), file mode, what stderr says, uploaded
    "missing": (None, 0o600, r"The report was not uploaded: no storage credentials \(run `kestrivan login`", False),
    "malformed": ("[api_token\naccess_key = 'k'\n", 0o600,
                  r"The credentials file {path} cannot be used: .*line 1", False),
    "one key only": ("[api_token]\naccess_key = 'test-key'\n", 0o600,
                     r"The credentials file {path} cannot be used: missing string `access_secret` in table "
                     r"`api_token` \(table at line 1\)", False),
    "world-readable": ("[api_token]\naccess_key = 'test-key'\naccess_secret = 'test-secret'\n", 0o644,
                       r"The credentials file {path} can be read by other users \(mode 0644\); make it private "
                       r"with: chmod 600 {path}", True),
}


@pytest.mark.parametrize("case", list(CREDENTIALS))
def test_credentials_file_outcomes(case, write, tmp_path, storage_server):
    contents, mode, expected, uploaded = CREDENTIALS[case]
    path = tmp_path / "config" / "kestrivan" / "access_token.toml"
    if contents is not None:
        path.parent.mkdir(parents=True)
        path.write_text(contents)
        path.chmod(mode)
    server = storage_server()
    script = write("job.py", "import sys\nprint('started', file=sys.stderr)\n")
    out = tmp_path / "out"
    env = clean_env(KESTRIVAN_SERVER=server.url, XDG_CONFIG_HOME=str(tmp_path / "config"))
    result = run_kestrivan(["run", "--output-path", str(out), str(script)], env=env)
    assert result.returncode == 0, result.stderr
    assert (out / "index.html").is_file()
    pattern = expected.format(path=re.escape(str(path)))
    assert re.search(pattern, result.stderr), result.stderr
    assert ("Download key: dl-0f8fad5b" in result.stderr) == uploaded, result.stderr
    if contents is not None and not uploaded:
        # Said before the program runs, while it can still be fixed, and again in the summary.
        said = [m.start() for m in re.finditer(pattern, result.stderr)]
        assert len(said) == 2 and said[0] < result.stderr.index("started\n") < said[1], result.stderr
        assert re.search(r"=kestrivan= The report was not uploaded: " + pattern, result.stderr)
    assert "test-secret" not in result.stderr


def test_relative_output_path_is_fixed_at_start(write, tmp_path):
    script = write("job.py", "import os\nos.makedirs('elsewhere')\nos.chdir('elsewhere')\nprint('ok')\n")
    result = run_kestrivan(["run", "--output-path", "reports/run", str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "reports" / "run" / "index.html").is_file()
    assert not (tmp_path / "elsewhere" / "reports").exists()
    assert f"=kestrivan= Report: {tmp_path / 'reports' / 'run' / 'index.html'}\n" in result.stderr


def test_output_directory_replaced_by_a_file(write, tmp_path):
    out = tmp_path / "out"
    script = write("job.py", f"import os\nos.rmdir({str(out)!r})\nopen({str(out)!r}, 'w').close()\nprint('ok')\n")
    out.mkdir()
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")))
    assert result.returncode == 0, result.stderr
    assert out.is_file() and out.stat().st_size == 0
    assert re.search(rf"=kestrivan= The report could not be written to {re.escape(str(out))}: .*Not a directory",
                     result.stderr), result.stderr
    assert "=kestrivan= Report:" not in result.stderr


def test_full_disk_leaves_no_partial_report(write, tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    mount = tmp_path / "small"
    mount.mkdir()
    script = write("job.py", "print('ok')\n")
    out = mount / "out"
    # A private mount namespace: a 64 KiB file system that the report cannot fit in, gone with
    # the process. Its contents are listed from inside before it goes.
    command = (f"mount -t tmpfs -o size=64k tmpfs {mount} || exit 99; "
               f"{sys.executable} -m kestrivan run --output-path {out} {script}; status=$?; "
               f"echo LISTING; find {mount} -mindepth 1; exit $status")
    setup = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    result = subprocess.run([*setup, "sh", "-c", command], env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")),
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    if result.returncode == 99 or "unshare:" in result.stderr:
        pytest.skip(f"cannot mount a small file system here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok\nLISTING\n")
    assert result.stdout.split("LISTING\n", 1)[1] == "", "partial report left: " + result.stdout
    assert re.search(rf"=kestrivan= The report could not be written to {re.escape(str(out))}: .*No space left on device",
                     result.stderr), result.stderr
    assert "=kestrivan= Report:" not in result.stderr


@pytest.fixture
def archive_tools():
    """What writing archives from a test takes: the cipher and the compressor."""
    pytest.importorskip("cryptography")
    if shutil.which("zstd") is None:
        pytest.skip("zstd is not installed")


def make_bomb(path, key_text, size, name="index.html"):
    """A validly encrypted archive whose one entry is `size` zero bytes."""
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    import base64

    raw = base64.b64decode(key_text + "=" * (-len(key_text) % 4))
    key, prefix = raw[:32], raw[32:39]
    entry = tarfile.TarInfo(name)
    entry.size = size
    zstd = subprocess.Popen(["zstd", "-q", "-3", "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    import threading
    compressed = []
    reader = threading.Thread(target=lambda: compressed.append(zstd.stdout.read()))
    reader.start()
    zstd.stdin.write(entry.tobuf(tarfile.GNU_FORMAT))
    block = bytes(1 << 20)
    for _ in range(size // len(block)):
        zstd.stdin.write(block)
    zstd.stdin.write(bytes(1024))
    zstd.stdin.close()
    reader.join()
    zstd.wait()
    plain = compressed[0]
    cipher = ChaCha20Poly1305(key)
    chunks = [plain[i:i + 1000] for i in range(0, len(plain), 1000)]
    with open(path, "wb") as f:
        f.write(b"VEK1")
        for i, chunk in enumerate(chunks):
            nonce = prefix + i.to_bytes(4, "big") + (b"\x01" if i == len(chunks) - 1 else b"\x00")
            f.write(cipher.encrypt(nonce, chunk, None))


def test_unpack_stops_a_compression_bomb_and_leaves_nothing(tmp_path, archive_tools):
    key = "A" * 52
    bomb = tmp_path / "bomb.vek"
    make_bomb(bomb, key, 64 << 20)
    assert bomb.stat().st_size < 100_000
    target = tmp_path / "new" / "report"
    env = clean_env(KESTRIVAN_DECRYPTION_KEY=key)
    stopped = run_kestrivan(["unpack", "--max-size", "16M", str(bomb), str(target)], env=env)
    assert stopped.returncode == 1
    assert stopped.stderr == ("kestrivan: could not unpack the report: the report is larger than the limit of "
                              "16777216 bytes; refusing to write more (a larger limit: --max-size)\n")
    assert not (tmp_path / "new").exists()

    # Within the limit it unpacks, and names the page only because there is one.
    fits = run_kestrivan(["unpack", "--max-size=128M", str(bomb), str(target)], env=env)
    assert fits.returncode == 0, fits.stderr
    assert fits.stdout == f"Report unpacked; open {target / 'index.html'}\n"
    assert (target / "index.html").stat().st_size == 64 << 20
    assert sorted(os.listdir(target)) == ["index.html"]


def test_unpack_names_the_page_only_when_there_is_one(tmp_path, archive_tools):
    key = "B" * 52
    archive = tmp_path / "a.vek"
    make_bomb(archive, key, 10, name="data.bin")
    unpacked = run_kestrivan(["unpack", str(archive), str(tmp_path / "out")], env=clean_env(KESTRIVAN_DECRYPTION_KEY=key))
    assert unpacked.returncode == 0, unpacked.stderr
    assert unpacked.stdout == f"Archive unpacked into {tmp_path / 'out'}; it holds no report page (index.html)\n"

    wrong_key = run_kestrivan(["unpack", str(archive), str(tmp_path / "other")],
                              env=clean_env(KESTRIVAN_DECRYPTION_KEY="C" * 52))
    assert wrong_key.returncode == 1
    assert "decryption failure" in wrong_key.stderr
    assert not (tmp_path / "other").exists()
