// What the browser tests share: finding chromium, a free port, the site that scripts/serve.sh
// serves or a server of tests/servers/servers.py with the program as a FastCGI responder, the checks of the companion page that an upload lands on, a check of the site that refuses every file, and the run of a suite.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

// Every suite takes the program under test and its screenshot folder from its command line.
export const program = path.resolve(option("--program", path.join(repo, "build/parcelgate")));
export const shots = path.resolve(option("--screenshots", path.join(repo, "build/browser-screenshots")));

export function onPath(command) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, command);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return fs.realpathSync(candidate);
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${command} is not on PATH`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts scripts/serve.sh with program and resolves with its URL once it listens.
export function serve(program, site, port, form) {
  const args = ["scripts/serve.sh", "--port", String(port), "--dir", site, "--program", program];
  if (form) args.push("--form", form);
  const child = spawn("bash", args, { cwd: repo, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`serve.sh gave no URL: ${output}`)), 60000);
    child.on("exit", (code) => reject(new Error(`serve.sh ended (${code}): ${output}`)));
    child.stdout.on("data", async (chunk) => {
      output += chunk;
      const match = /is at (http:\/\/127\.0\.0\.1:\d+\/upload\.cgi)/.exec(output);
      if (!match) return;
      clearTimeout(timer);
      await waitForPort(port);
      resolve({ url: match[1], stop: () => child.kill("SIGTERM"), child });
    });
  });
}

// Starts tests/servers/launch.py for one server and resolves with the site it describes (url,
// site, tmp, uploads) and a stop. args are launch.py's further options.
export function launch(server, root, args = []) {
  const child = spawn("/usr/bin/python3",
    ["tests/servers/launch.py", "--server", server, "--root", root, "--program", program, ...args],
    { cwd: repo, stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${server} did not start`)), 60000);
    child.on("exit", (code) => reject(new Error(`launch.py ended (${code})`)));
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve({ ...JSON.parse(line), stop: () => child.stdin.end(), child });
    });
  });
}

// The ways a suite serves the form: scripts/serve.sh (lighttpd, the program as a CGI), then the
// program as a FastCGI responder straight under nginx and under lighttpd's mod_fastcgi.
export const ways = ["cgi", "nginx-fastcgi", "lighttpd-fastcgi"];

// Serves site (laid out as scripts/serve.sh lays it: the program and its pages in site/www) the
// way named, with form as its form page as serve.sh's --form does, and resolves with its url and
// a stop.
export async function serveAs(way, site, form) {
  if (way === "cgi") return serve(program, site, await freePort(), form);
  const page = form && path.resolve(repo, form);
  const resumable = page && fs.readFileSync(page, "latin1").includes("tus.min.js");
  const served = await launch(way, site, resumable ? ["--resumable"] : []);
  // The demo companion that serve.sh installs, in place of the servers' test companion.
  fs.copyFileSync(path.join(repo, "examples/companion.sh"), path.join(served.site, "upload.vbs"));
  if (page) fs.copyFileSync(page, path.join(served.site, "upload.htm"));
  if (resumable) fs.copyFileSync(tusBrowserBuild(), path.join(served.site, "tus.min.js"));
  return served;
}

function tusBrowserBuild() {
  const build = path.join(repo, "examples/node_modules/tus-js-client/dist/tus.min.js");
  if (!fs.existsSync(build)) {
    spawnSync("npm", ["ci", "--prefix", "examples", "--no-audit", "--no-fund", "--loglevel=error"],
              { cwd: repo, stdio: ["ignore", "ignore", "inherit"] });
  }
  return build;
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nothing listens on port ${port}`);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(what, got, want) {
  check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// The companion page: its three cells, and the kept copy they name.
export async function expectCompanion(page, site, name, content) {
  await page.waitForURL(/\/upload\.vbs\?file=/, { timeout: 30000 });
  equal("title", await page.title(), "Upload received");
  equal("file name shown", await page.textContent("#file"), name);
  const key = await page.textContent("#key");
  check(/^[0-9]{6}$/.test(key), `key shown: ${key}`);
  equal("size shown", await page.textContent("#size"), `${content.length} bytes`);
  const kept = path.join(site, "www", `upload_${key}.dat`);
  check(fs.readFileSync(kept).equals(content), `kept copy ${kept} is not the uploaded file`);
  return key;
}

export function makeFile(folder, name, content) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, content);
  return file;
}

// A check of the site ([check] Command) in folder that refuses every file, as a virus scanner
// that finds its test signature would: the command line for the settings file.
export function refusingCheck(folder) {
  const script = makeFile(folder, "refusing-check.sh",
                          "#!/bin/sh\necho 'stream: Test-Signature FOUND'\nexit 1\n");
  fs.chmodSync(script, 0o755);
  return script;
}

// Runs each named case in a page of its own, counting and printing its outcome.
export async function runCases(results, browser, context, cases) {
  for (const [name, run] of cases) {
    const page = await browser.newPage({ viewport: { width: 720, height: 460 } });
    page.setDefaultTimeout(30000);
    try {
      await run({ ...context, page });
      results.passed++;
      console.log(`ok    ${name}`);
    } catch (error) {
      results.failed++;
      console.log(`FAIL  ${name}: ${error.message}`);
    } finally {
      await page.close();
    }
  }
}

// Runs a suite in a fresh root folder (named from prefix, in the system's temporary folder) with
// a files folder in it and one headless Chromium: run({ root, files, browser, results, stops })
// runs the cases and pushes on stops what is to be stopped once the browser is closed. A failure
// outside the cases counts as one in setting up; the root is kept when anything failed, for a
// look at it. Screenshots, when given, is the folder made for them and named at the end.
export async function runSuite({ prefix, shots, rootMode }, run) {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (rootMode !== undefined) fs.chmodSync(root, rootMode);
  const files = path.join(root, "files");
  fs.mkdirSync(files);
  const results = { passed: 0, failed: 0 };
  const browser = await chromium.launch({ executablePath: onPath("chromium"), headless: true });
  const stops = [];
  try {
    await run({ root, files, browser, results, stops });
  } catch (error) {
    results.failed++;
    console.log(`FAIL  setting up: ${error.message}`);
  } finally {
    await browser.close();
    for (const stop of stops) stop();
  }
  if (results.failed) console.log(`test folders kept in ${root}`);
  else fs.rmSync(root, { recursive: true, force: true });
  if (shots) console.log(`screenshots in ${shots}`);
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exitCode = results.failed ? 1 : 0;
}
