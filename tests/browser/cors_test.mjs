// Headless Chromium with Uppy (@uppy/core and @uppy/tus, bundled here by esbuild) on a page of
// another origin, http://127.0.0.1:<port>, uploading to the program at http://localhost:<port>
// under lighttpd (scripts/serve.sh with the resumable mode on). With the page's origin in
// [resumable] AllowedOrigins the browser lets the tus requests through and the kept copy is the
// file; with another origin there the browser blocks the upload and nothing is created.
//
// Usage: node cors_test.mjs [--program build/parcelgate]
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { build } from "esbuild";
import { check, equal, freePort, makeFile, program, repo, runCases, runSuite, serve } from "./site.mjs";

const PAGE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Another origin</title>
<script src="app.js"></script></head>
<body><input id="file" type="file"></body></html>
`;

// Bundles cors_app.mjs with Uppy into folder/app.js next to the page.
async function makeApp(folder) {
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "index.html"), PAGE);
  await build({
    entryPoints: [path.join(repo, "tests/browser/cors_app.mjs")],
    bundle: true, format: "iife", platform: "browser", logLevel: "error",
    outfile: path.join(folder, "app.js"),
  });
}

// Serves the files of folder on 127.0.0.1:port; resolves with the origin and what stops it.
function serveApp(folder, port) {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname === "/" ? "index.html" : "app.js";
    res.writeHead(200, { "Content-Type": name.endsWith(".js") ? "text/javascript" : "text/html" });
    res.end(fs.readFileSync(path.join(folder, name)));
  });
  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => resolve({
      origin: `http://127.0.0.1:${port}`, stop: () => server.close(),
    }));
  });
}

function allowOrigins(site, origins) {
  fs.writeFileSync(path.join(site, "www", "upload.ini"),
                   `[resumable]\nEnabled = yes\nAllowedOrigins = ${origins}\n`);
}

const keptCopies = (site) => fs.readdirSync(path.join(site, "www")).filter((n) => n.endsWith(".dat"));

// The tus requests that the page makes, by method (a preflight is the browser's own, not the
// page's, and not among them).
function recordMethods(page) {
  const seen = [];
  page.on("request", (request) => {
    if (request.url().includes("/upload.cgi")) seen.push(request.method());
  });
  return seen;
}

async function upload(page, app, endpoint, file) {
  await page.goto(`${app.origin}/`);
  await page.setInputFiles("#file", file);
  return page.evaluate((url) => window.uploadWithUppy(url, document.getElementById("file").files[0]),
                       endpoint);
}

async function allowedOrigin({ page, site, app, endpoint, files }) {
  allowOrigins(site, app.origin);
  const content = randomBytes(3 * (1 << 20) + 5);
  const file = makeFile(files, "from another site.bin", content);
  const seen = recordMethods(page);
  const result = await upload(page, app, endpoint, file);
  equal("failed", result.failed.join(), "");
  equal("uploaded", result.successful.length, 1);
  check(result.successful[0].uploadURL.startsWith(`${endpoint}/`),
        `upload URL ${result.successful[0].uploadURL}`);
  check(seen.includes("PATCH"), `no PATCH among ${seen}`);
  const kept = keptCopies(site);
  equal("kept copies", kept.length, 1);
  check(fs.readFileSync(path.join(site, "www", kept[0])).equals(content),
        "the kept copy is not the file");
  fs.rmSync(path.join(site, "www", kept[0]));
}

async function otherOrigin({ page, site, app, endpoint, files }) {
  allowOrigins(site, "https://app.example.org");
  const file = makeFile(files, "blocked.bin", randomBytes(1000));
  const uploads = path.join(site, "www", "upload");
  const entries = () => (fs.existsSync(uploads) ? fs.readdirSync(uploads).sort().join() : "");
  const before = entries();
  const seen = recordMethods(page);
  const result = await upload(page, app, endpoint, file);
  equal("uploaded", result.successful.length, 0);
  equal("failed", result.failed.length, 1);
  // The creation is tried once; its preflight's answer lets nothing through.
  equal("requests", seen.join(), "POST");
  equal("kept copies", keptCopies(site).join(), "");
  equal("uploads folder", entries(), before);
}

await runSuite({ prefix: "parcelgate-cors-" }, async ({ root, files, browser, results, stops }) => {
  const site = path.join(root, "site");
  const served = await serve(program, site, await freePort(), "examples/resumable.htm");
  stops.push(served.stop);
  const endpoint = served.url.replace("//127.0.0.1:", "//localhost:");
  await makeApp(path.join(root, "app"));
  const app = await serveApp(path.join(root, "app"), await freePort());
  stops.push(app.stop);
  await runCases(results, browser, { site, app, endpoint, files }, [
    ["Uppy from an allowed origin: the upload reaches the kept copy", allowedOrigin],
    ["Uppy from an origin not in AllowedOrigins: blocked, nothing created", otherOrigin],
  ]);
});
