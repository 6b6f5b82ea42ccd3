"""The storage service's web page in headless Chromium: sign in with a key, see its jobs, page on."""

import os

import pytest

pytest.importorskip("starlette", reason="the server extra is not installed")

from server_harness import Client, create_key, running_service
from support import require_headless_chromium

require_headless_chromium()


def rows(page):
    return page.eval_on_selector_all(
        "#job-rows tr", "rows => rows.map(r => Array.from(r.cells).map(c => c.textContent))")


def test_page_signs_in_and_lists_the_keys_own_jobs(tmp_path, browser):
    with running_service(tmp_path / "service") as service:
        key, secret = create_key(service.data, "web")
        client = Client(service.url, key, secret)
        jobs = [client.register() for _ in range(52)]
        newest = jobs[-1]
        assert client.upload(newest["id"], os.urandom(3 * 1024 * 1024 // 2))[0] == 200
        other = Client(service.url, *create_key(service.data, "someone else"))
        foreign = other.register()

        page = browser.new_page()
        page.set_default_timeout(15_000)
        errors = []
        page.on("pageerror", lambda error: errors.append(str(error)))
        dialogs = []
        page.on("dialog", lambda dialog: (dialogs.append(dialog.message), dialog.dismiss()))
        page.goto(service.url + "/")

        page.fill("#access-key", key)
        page.fill("#secret", secret + "x")
        page.click("button[type=submit]")
        page.wait_for_selector("#sign-in-error:not(:empty)")
        assert "wrong" in page.text_content("#sign-in-error")
        assert page.is_hidden("#jobs")

        page.fill("#secret", secret)
        page.click("button[type=submit]")
        page.wait_for_selector("#job-rows tr")
        shown = rows(page)
        assert len(shown) == 50
        job_id, when, size, state, command = shown[0]
        assert (job_id, size, state) == (newest["id"], "1.5 MiB", "stored")
        assert when.strip()
        assert command == f"kestrivan download {newest['download_key']} kestrivan-report-{newest['download_key'][:8]}"
        assert shown[1][3:] == ["waiting for its report", ""]
        assert page.input_value("#secret") == ""  # not left in the form

        page.click("#more")
        page.wait_for_selector("#job-rows tr:nth-child(52)")
        assert [row[0] for row in rows(page)] == [job["id"] for job in reversed(jobs)]
        assert page.is_hidden("#more")
        assert foreign["id"] not in page.content()

        page.click("#sign-out")
        assert rows(page) == [] and page.is_visible("#sign-in")
        assert errors == [] and dialogs == []
        page.close()
        client.close()
        other.close()
