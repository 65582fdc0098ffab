// Headless Chromium against the resumable demo page examples/resumable.htm, served by
// scripts/serve.sh with the resumable mode on, then by the program as a FastCGI responder under
// nginx and lighttpd: an upload on a slowed link is paused and resumed,
// the page is reloaded part way and the same file chosen again carries on with the same upload,
// and the browser lands on the companion page; an upload whose connection is lost for a while
// carries on when it is back; a large file goes up as four parts at once; a refusal by a rule of
// the site or by its check shows the program's message, and nothing is kept.
//
// Usage: node resumable_test.mjs [--program build/parcelgate] [--screenshots DIR]
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  check, equal, expectCompanion, makeFile, refusingCheck, runCases, runSuite, serveAs, shots,
  ways,
} from "./site.mjs";

const MiB = 1 << 20;

// The tus requests that the page makes, by method, with their Upload-Concat header.
function recordRequests(page) {
  const seen = [];
  page.on("request", (request) => {
    if (!request.url().includes("/upload.cgi")) return;
    const headers = request.headers();
    if (!headers["tus-resumable"]) return;
    seen.push({ method: request.method(), concat: headers["upload-concat"] });
  });
  return seen;
}

async function slowLink(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 6 * MiB,
  });
}

const percent = (page) => page.$eval("#progress", (bar) => bar.value);

async function waitForPercent(page, at) {
  const reached = (p) => document.getElementById("progress").value >= p;
  await page.waitForFunction(reached, at, { timeout: 60000 });
}

async function pausedReloadedResumed({ page, site, url, files }) {
  const content = randomBytes(40 * MiB);
  const name = "holiday film.bin";
  const file = makeFile(files, name, content);
  const seen = recordRequests(page);
  await slowLink(page);
  await page.goto(url);
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await waitForPercent(page, 20);
  await page.click("#pause");
  await page.waitForSelector("#resume", { state: "visible" });
  const paused = await percent(page);
  await page.waitForTimeout(1500);
  equal("progress while paused", await percent(page), paused);
  check((await page.textContent("#status")).startsWith("Paused at "), "no paused message");
  await page.screenshot({ path: path.join(shots, "resumable-paused.png") });
  await page.click("#resume");
  await waitForPercent(page, 45);

  await page.reload();
  await page.waitForFunction(() => document.getElementById("status").textContent !== "");
  equal("status after the reload", await page.textContent("#status"),
        `An upload of ${name} stopped part way: choose the same file to resume it.`);
  await slowLink(page);
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("%"));
  const resumedAt = await percent(page);
  check(resumedAt >= 20, `after the reload the upload started again at ${resumedAt}%`);
  await page.screenshot({ path: path.join(shots, "resumable-resumed.png") });
  await expectCompanion(page, site, name, content);
  await page.screenshot({ path: path.join(shots, "resumable-companion.png") });
  equal("creations", seen.filter((r) => r.method === "POST").length, 1);
  check(seen.some((r) => r.method === "HEAD"), "the reloaded page asked for no offset");
}

// The connection is lost part way: the next PATCH fails with a connection reset and the browser
// is offline for 3 s. The page waits, carries on with the same upload once it is back online,
// and lands on the companion.
async function connectionLost({ page, site, url, files }) {
  const content = randomBytes(24 * MiB);
  const name = "on a train.bin";
  const file = makeFile(files, name, content);
  const seen = recordRequests(page);
  let cut = false;
  await page.route(/\/upload\.cgi\/[0-9a-f]{32}$/, async (route) => {
    if (route.request().method() !== "PATCH" || !cut || cut === "done") return route.continue();
    cut = "done";
    await page.context().setOffline(true);
    setTimeout(() => page.context().setOffline(false), 3000);
    return route.abort("connectionreset");
  });
  const failed = [];
  page.on("requestfailed", (request) => failed.push(request.method()));
  await slowLink(page);
  await page.goto(url);
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await waitForPercent(page, 25);
  cut = true;
  await expectCompanion(page, site, name, content);
  equal("requests that failed", failed.join(), "PATCH");
  equal("creations", seen.filter((r) => r.method === "POST").length, 1);
}

async function largeInParts({ page, site, url, files }) {
  const content = randomBytes(72 * MiB);
  const name = "large.bin";
  const file = makeFile(files, name, content);
  const seen = recordRequests(page);
  await page.goto(url);
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await expectCompanion(page, site, name, content);
  const creations = seen.filter((r) => r.method === "POST").map((r) => r.concat ?? "");
  equal("partial uploads", creations.filter((c) => c === "partial").length, 4);
  check(creations.some((c) => c.startsWith("final;")), `no final upload among ${creations}`);
}

// What the site refuses, and where: a name that Extensions refuses at the creation, content that
// Types refuses in the PATCH that brings it, and the check's refusal in the PATCH that completes
// the upload. Each is answered once, its message shown under the status.
const refusals = [
  {
    what: "a name that Extensions refuses (creation, 415)", requests: "POST",
    name: "notes.txt", settings: () => "[accept]\nExtensions = png\n",
    error: "The server refused the upload (HTTP 415).\nThe file is not of a kind this site " +
           'accepts (the name has the extension "txt"): Extensions = png',
  },
  {
    what: "content that Types refuses (PATCH, 415)", requests: "POST,PATCH",
    name: "not a picture.png", settings: () => "[accept]\nTypes = image/png\n",
    error: "The server refused the upload (HTTP 415).\nThe file is not of a kind this site " +
           "accepts (the content is text/plain): Types = image/png",
  },
  {
    what: "the site's check (the last PATCH, 403)", requests: "POST,PATCH",
    name: "eicar.com.txt", settings: (files) => `[check]\nCommand = ${refusingCheck(files)}\n`,
    shot: "resumable-refused.png",
    error: "The server refused the upload (HTTP 403).\nstream: Test-Signature FOUND",
  },
];

// The kept copies and the resumable mode's uploads in site.
function leftInSite(site) {
  const www = path.join(site, "www");
  const uploads = path.join(www, "upload");
  const listed = fs.existsSync(uploads) ? fs.readdirSync(uploads) : [];
  return {
    kept: fs.readdirSync(www).filter((n) => n.endsWith(".dat")).length,
    uploads: listed.filter((n) => /\.(bin|info)$/.test(n)),
  };
}

// The refusal is shown as the program words it, nothing is kept or left, and a reload does not
// offer to resume the refused upload.
async function refused({ page, site, url, files }, refusal) {
  const settings = path.join(site, "www", "upload.ini");
  const on = fs.readFileSync(settings);
  fs.writeFileSync(settings, Buffer.concat([on, Buffer.from(refusal.settings(files))]));
  try {
    const before = leftInSite(site);
    const seen = recordRequests(page);
    await page.goto(url);
    await page.setInputFiles("#file", makeFile(files, refusal.name, "plain text, not wanted\n"));
    await page.click("#upload");
    await page.waitForSelector("#error", { state: "visible" });
    equal("error", await page.textContent("#error"), refusal.error);
    if (refusal.shot) await page.screenshot({ path: path.join(shots, refusal.shot) });
    equal("requests", seen.map((r) => r.method).join(), refusal.requests);
    check(!(await page.isDisabled("#upload")), "the Upload button stays disabled");
    equal("left in the site", JSON.stringify(leftInSite(site)), JSON.stringify(before));
    await page.reload();
    const stored = await page.evaluate(() => tus.defaultOptions.urlStorage.findAllUploads());
    equal("stored uploads", stored.length, 0);
    equal("status after a reload", await page.textContent("#status"), "");
  } finally {
    fs.writeFileSync(settings, on);
  }
}

// With the mode off the program answers the creation with the form flow's page and no
// Tus-Resumable header: the page says so at once, naming the setting, and sends nothing more.
async function modeOff({ page, site, url, files }) {
  const settings = path.join(site, "www", "upload.ini");
  const on = fs.readFileSync(settings);
  fs.writeFileSync(settings, "[resumable]\nEnabled = no\n");
  try {
    const seen = recordRequests(page);
    await page.goto(url);
    await page.setInputFiles("#file", makeFile(files, "not resumable.bin", randomBytes(1000)));
    await page.click("#upload");
    await page.waitForSelector("#error", { state: "visible" });
    equal("error", await page.textContent("#error"),
          "The resumable mode is off on this server: set Enabled = yes under [resumable] in the " +
          "settings file upload.ini next to the program.");
    equal("requests", seen.map((r) => r.method).join(), "POST");
    check(!(await page.isDisabled("#upload")), "the Upload button stays disabled");
  } finally {
    fs.writeFileSync(settings, on);
  }
}

await runSuite(
  { prefix: "parcelgate-resumable-browser-", shots },
  async ({ root, files, browser, results, stops }) => {
    for (const way of ways) {
      const site = path.join(root, way);
      const served = await serveAs(way, site, "examples/resumable.htm");
      stops.push(served.stop);
      await runCases(results, browser, { site, url: served.url, files }, [
        [`${way}: resumable page: paused, resumed, reloaded, then the companion`, pausedReloadedResumed],
        [`${way}: resumable page: a lost connection, then the upload carries on`, connectionLost],
        [`${way}: resumable page: a large file goes up in four parts`, largeInParts],
        ...refusals.map((refusal) => [
          `${way}: resumable page: a refusal by ${refusal.what} shows the program's message`,
          (context) => refused(context, refusal),
        ]),
        [`${way}: resumable page: with the mode off it says so at once`, modeOff],
      ]);
    }
  },
);
