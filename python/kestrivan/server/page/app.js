"use strict";
// The credentials live in this page's memory only: reloading the page signs out.
let credentials = null;
let nextPage = null;

const $ = (id) => document.getElementById(id);

function authorization() {
  const bytes = new TextEncoder().encode(credentials.accessKey + ":" + credentials.secret);
  return "Basic " + btoa(String.fromCharCode(...bytes));
}

async function api(path) {
  const answer = await fetch(path, {
    headers: { "Authorization": authorization(), "X-Requested-With": "kestrivan-page" },
    cache: "no-store",
  });
  const body = await answer.json().catch(() => ({}));
  if (!answer.ok) {
    const error = new Error(body.error || answer.statusText);
    error.status = answer.status;
    throw error;
  }
  return body;
}

function formatSize(bytes) {
  if (bytes === null) return "";
  const units = ["B", "KiB", "MiB", "GiB"];
  let value = bytes, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit ? value.toFixed(1) : value) + " " + units[unit];
}

const STATES = {
  registered: "waiting for its report",
  stored: "stored",
  expired: "removed (retention)",
};

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function addJob(job) {
  const row = $("job-rows").insertRow();
  row.dataset.job = job.id;
  cell(row, job.id, "id");
  cell(row, new Date(job.created).toLocaleString(), "when");
  cell(row, formatSize(job.size), "size");
  cell(row, STATES[job.state] || job.state, "state");
  const open = cell(row, "", "open");
  if (job.state === "stored") {
    const code = document.createElement("code");
    code.textContent = "kestrivan download " + job.download_key + " kestrivan-report-" + job.download_key.slice(0, 8);
    open.appendChild(code);
  }
}

async function loadPage() {
  const query = "/v1/jobs?limit=50" + (nextPage ? "&after=" + encodeURIComponent(nextPage) : "");
  const page = await api(query);
  page.jobs.forEach(addJob);
  nextPage = page.next;
  $("more").hidden = !nextPage;
  $("no-jobs").hidden = $("job-rows").rows.length > 0;
}

function signOut() {
  credentials = null;
  nextPage = null;
  $("job-rows").replaceChildren();
  $("jobs").hidden = true;
  $("sign-out").hidden = true;
  $("who").textContent = "";
  $("sign-in").hidden = false;
}

$("sign-in").addEventListener("submit", async (event) => {
  event.preventDefault();
  $("sign-in-error").textContent = "";
  credentials = { accessKey: $("access-key").value.trim(), secret: $("secret").value };
  try {
    await loadPage();
  } catch (error) {
    const reason = error.status === 401 ? "The access key or the secret is wrong, or the key was revoked." : error.message;
    signOut();
    $("sign-in-error").textContent = reason;
    return;
  }
  $("secret").value = "";
  $("sign-in").hidden = true;
  $("jobs").hidden = false;
  $("sign-out").hidden = false;
  $("who").textContent = credentials.accessKey;
});

$("more").addEventListener("click", async () => {
  $("jobs-error").textContent = "";
  try { await loadPage(); } catch (error) { $("jobs-error").textContent = error.message; }
});

$("sign-out").addEventListener("click", signOut);
