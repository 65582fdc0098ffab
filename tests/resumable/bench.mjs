// Times tus-js-client uploads to the program under nginx with fcgiwrap (CGI), under nginx,
// lighttpd and Apache (mod_proxy_fcgi) as a FastCGI responder, and to @tus/server with
// @tus/file-store on this machine: one file in 8 MiB and in 64 MiB pieces, the same file as four
// parallel parts joined by concatenation, and four uploads of a quarter each at once. Each
// figure is the median of the runs; the kept copies are checked for size and removed after
// each run. Prints a Markdown table. Not a test: nothing passes or fails on time, but the exit
// status is 1 when an upload to the program failed.
//
// Usage: node bench.mjs [--program build/parcelgate] [--size 1024] (MiB) [--runs 3]
//                      [--targets nginx,nginx-fastcgi,lighttpd-fastcgi,apache-fastcgi,tus-server]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeFile, tusUpload } from "./cases.mjs";
import { startPeer, startProgram } from "./targets.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const argv = process.argv.slice(2);
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const program = path.resolve(option("--program", path.join(repo, "build/parcelgate")));
const MiB = 1 << 20;
const TARGETS = ["nginx", "nginx-fastcgi", "lighttpd", "lighttpd-fastcgi", "apache-cgid", "apache-cgi",
                 "apache-fastcgi", "tus-server"];
// A usage error ends the bench before anything starts, with what the option takes.
function usage(message) {
  console.error(`bench.mjs: ${message}`);
  process.exit(2);
}
function whole(name, fallback) {
  const text = option(name, fallback);
  if (!/^[1-9][0-9]*$/.test(text)) usage(`${name} ${text}: a whole number above 0`);
  return Number(text);
}
// The quarters of the four-at-once row are whole MiB.
const sizeMiB = whole("--size", "1024");
if (sizeMiB % 4) usage(`--size ${sizeMiB}: a number of MiB that 4 divides (8, 64, 256, 1024)`);
const size = sizeMiB * MiB;
const runs = whole("--runs", "3");
const labels = option("--targets", "nginx,nginx-fastcgi,lighttpd-fastcgi,apache-fastcgi,tus-server").split(",");
const unknown = labels.filter((label) => !TARGETS.includes(label));
if (unknown.length) usage(`unknown target ${unknown.join(", ")}: the targets are ${TARGETS.join(", ")}`);

const SCENARIOS = [
  ["one upload, 8 MiB pieces", { chunkSize: 8 * MiB }],
  ["one upload, 64 MiB pieces", { chunkSize: 64 * MiB }],
  ["4 parallel parts (concatenation), 64 MiB pieces", { chunkSize: 64 * MiB, parallelUploads: 4 }],
  ["4 uploads of a quarter at once, 64 MiB pieces", { chunkSize: 64 * MiB, quarters: true }],
];

// Removes what one run left: the kept copies next to the program and the uploads folder's files.
function clear(target) {
  for (const folder of [target.uploads, target.site].filter(Boolean)) {
    for (const name of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
      const full = path.join(folder, name);
      const mine = folder === target.uploads || /^upload_\d{6}\.dat$/.test(name);
      if (mine) fs.rmSync(full, { recursive: true });
    }
  }
}

async function once(target, files, { quarters, ...options }) {
  const began = process.hrtime.bigint();
  const uploads = await Promise.all(files.map((file) => tusUpload(target.endpoint, file, options)));
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  for (const [i, { url, companion }] of uploads.entries()) {
    const kept = target.keptCopy(url, companion);
    const want = fs.statSync(files[i]).size;
    if (!kept || fs.statSync(kept).size !== want) {
      throw new Error(`kept copy ${kept} is not ${want} bytes`);
    }
  }
  clear(target);
  return seconds;
}

async function measure(target, files, scenario) {
  const times = [];
  try {
    const sources = scenario.quarters ? files.quarters : [files.whole];
    for (let i = 0; i < runs; i++) times.push(await once(target, sources, scenario));
  } catch (error) {
    clear(target);
    return { error: error.message.split("\n")[0] };
  }
  times.sort((a, b) => a - b);
  return { seconds: times[times.length >> 1] };
}

function cell(result) {
  if (result.error) return `fails (${result.error.slice(0, 60)})`;
  return `${result.seconds.toFixed(2)} s, ${(size / MiB / result.seconds).toFixed(0)} MiB/s`;
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "parcelgate-resumable-bench-"));
  fs.chmodSync(root, 0o755);
  const folder = path.join(root, "files");
  fs.mkdirSync(folder);
  const files = {
    whole: makeFile(folder, "whole.bin", size),
    quarters: [0, 1, 2, 3].map((i) => makeFile(folder, `quarter${i}.bin`, size / 4)),
  };
  const targets = [];
  for (const label of labels) {
    targets.push(label === "tus-server" ? await startPeer(path.join(root, "peer"))
                                        : await startProgram(label, path.join(root, label), program));
  }
  const rows = [];
  try {
    for (const [name, scenario] of SCENARIOS) {
      const cells = [];
      for (const target of targets) {
        const result = await measure(target, files, scenario);
        if (result.error && target.program) process.exitCode = 1;
        cells.push(cell(result));
      }
      rows.push(`| ${name} | ${cells.join(" | ")} |`);
      console.error(rows[rows.length - 1]);
    }
  } finally {
    for (const target of targets) await target.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`${size / MiB} MiB, median of ${runs} runs, ${os.cpus().length} cores\n`);
  console.log(`| upload | ${targets.map((t) => t.name).join(" | ")} |`);
  console.log(`|---|${targets.map(() => "---|").join("")}`);
  console.log(rows.join("\n"));
}

await main();
