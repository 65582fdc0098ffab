// The tus-js-client cases through the load balancer of the scale-out bed (run.py writes its
// description): the resumable cases of tests/resumable/cases.mjs whose requests go to the two
// nodes in turn, the balancer's access log showing that the pieces of an upload went to both;
// two PATCHes of one upload on the two nodes at once (one gets 423); and a node killed with
// SIGKILL, its web server, the program's run and its mount's client, while the program takes a
// PATCH, the client resuming through the other node. Every case ends with the kept copy equal to
// the source and nothing of the upload left. Prints a line per case and 'N passed, N failed'.
//
// Usage: node cases.mjs --bed bed.json
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { CASES, check, makeFile, snapshot, tusUpload } from "../resumable/cases.mjs";
import { create, head, patch } from "../resumable/http.mjs";
import { generator } from "../resumable/seeded.mjs";

const MiB = 1 << 20;
const argv = process.argv.slice(2);
const bed = JSON.parse(fs.readFileSync(argv[argv.indexOf("--bed") + 1], "utf8"));
http.globalAgent = new http.Agent({ keepAlive: false });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const idOf = (url) => new URL(url).pathname.split("/").pop();
const nodeNamed = (address) => bed.nodes.find((n) => n.address === address)?.name ?? address;

// Where a node sees the shared site: its kept copies and its uploads folder.
function siteOf(node) {
  const { site } = node;
  return {
    site,
    uploads: path.join(site, "upload"),
    keptCopy(_url, companion) {
      const key = /&key=((?:%3[0-9]){6})$/.exec(companion ?? "");
      return key && path.join(site, `upload_${decodeURIComponent(key[1])}.dat`);
    },
  };
}

// The program seen through the balancer; its files are read through the second node's mount.
function balancerTarget() {
  return {
    label: "balancer",
    name: "load balancer, two nodes",
    program: true,
    streams: false,
    endpoint: bed.url,
    ...siteOf(bed.nodes[1]),
    isData: (file) => file.endsWith(".bin"),
    // The second installation in the shared site, whose uploads expire soon.
    async expiring() {
      return { ...balancerTarget(), endpoint: bed.expiring.url, site: bed.expiring.site,
               uploads: path.join(bed.expiring.site, "upload"), expireMs: bed.expiring.expireMs,
               stop: async () => {} };
    },
  };
}

// The balancer's access log from a position on: method, path, Upload-Concat, the node that
// answered (the last that the balancer tried) and status.
function logFrom(position) {
  const text = fs.readFileSync(bed.log, "utf8").slice(position);
  return text.split("\n").filter(Boolean).map((line) => {
    const [method, uri, concat, tried, status] = line.match(/("[^"]*"|\S+)/g);
    const node = tried.replace(/"/g, "").split(", ").pop();
    return { method, uri, concat: concat.replace(/"/g, ""), node, status: Number(status) };
  });
}

// The nodes that took the PATCHes of each upload.
function patchNodes(lines) {
  const byUpload = new Map();
  for (const line of lines.filter((l) => l.method === "PATCH")) {
    if (!byUpload.has(line.uri)) byUpload.set(line.uri, new Set());
    byUpload.get(line.uri).add(line.node);
  }
  return byUpload;
}

function expectPiecesOnBothNodes(lines, ctx) {
  const uploads = [...patchNodes(lines).values()];
  const both = uploads.filter((nodes) => nodes.size === bed.nodes.length).length;
  const all = new Set(uploads.flatMap((nodes) => [...nodes]));
  ctx.log(`PATCHes of ${uploads.length} uploads on ${[...all].map(nodeNamed).join(" and ")}, `
          + `${both} of them on both`);
  check(all.size === bed.nodes.length, "the PATCHes did not reach both nodes");
}

// A case of tests/resumable/cases.mjs, then the check that its pieces went to both nodes.
function alternating(name, extra = () => {}) {
  const run = CASES.find(([n]) => n === name)[1];
  return async (ctx) => {
    const position = fs.statSync(bed.log).size;
    await run(ctx);
    await sleep(200);
    const lines = logFrom(position);
    expectPiecesOnBothNodes(lines, ctx);
    extra(lines, ctx);
  };
}

// The final upload of a concatenation is made on either node, from parts that lie on both.
function finalOnEither(lines, ctx) {
  const final = lines.find((l) => l.method === "POST" && l.concat.startsWith("final;"));
  check(final, "no concatenation in the log");
  ctx.log(`final made on ${nodeNamed(final.node)}`);
}

// The runs of the program on a node, working on a request now.
function programRuns(node) {
  const program = fs.realpathSync(node.program);
  return fs.readdirSync("/proc").filter((pid) => {
    try {
      return /^\d+$/.test(pid) && fs.readlinkSync(`/proc/${pid}/exe`) === program;
    } catch {
      return false;
    }
  }).map(Number);
}

// The first node with a run of the program, and its runs, within ms.
async function nodeRunning(ms) {
  for (let waited = 0; waited < ms; waited += 5) {
    for (const node of bed.nodes) {
      const runs = programRuns(node);
      if (runs.length) return { node, runs };
    }
    await sleep(5);
  }
  return { node: null, runs: [] };
}

// The size of the new upload's data once the program has begun to write it, before it is whole.
async function dataWritten(target, size, ms) {
  for (let waited = 0; waited < ms; waited += 5) {
    for (const name of fs.readdirSync(target.uploads).filter((n) => n.endsWith(".bin"))) {
      const file = path.join(target.uploads, name);
      const { size: now } = fs.statSync(file, { throwIfNoEntry: false }) ?? { size: 0 };
      if (!target.before.has(file) && now > 0 && now < size) return now;
    }
    await sleep(5);
  }
  return 0;
}

function sha256(file) {
  return createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// The end of a finished upload: the kept copy that HEAD names is the source, HEAD through the
// balancer reports every byte, and no data of the upload is left in the uploads folder.
async function expectKept(ctx, url, source) {
  const state = await head(url);
  check(state.status === 200, `HEAD: status ${state.status}`);
  check(state.offset === fs.statSync(source).size, `HEAD offset ${state.offset}`);
  const kept = ctx.target.keptCopy(url, state.headers["parcelgate-companion"]);
  check(kept && fs.existsSync(kept), `no kept copy (${kept})`);
  check(sha256(kept) === sha256(source), "the kept copy differs from the source");
  const left = fs.readdirSync(ctx.target.uploads).filter((n) => n.startsWith(`${idOf(url)}.`)
                                                            && n !== `${idOf(url)}.info`);
  check(!left.length, `left in the uploads folder: ${left}`);
  fs.rmSync(kept);
}

// One PATCH of 64 MiB is being written by the program on one node when a second PATCH of the
// same upload reaches the other: the second gets 423, the first completes the upload.
async function twoNodesOneUpload(ctx) {
  const file = makeFile(ctx.files, "two-nodes.bin", 64 * MiB);
  const data = fs.readFileSync(file);
  const url = await create(bed.url, data.length, "two-nodes.bin");
  const first = patch(url, 0, data);
  const { node, runs } = await nodeRunning(30000);
  check(runs.length, "the first PATCH never ran");
  const second = await patch(url, 0, data.subarray(0, MiB));
  const firstDone = await first;
  ctx.log(`first on ${node.name}: ${firstDone.status}; second on `
          + `${nodeNamed(second.headers["parcelgate-node"])}: ${second.status}`);
  check(second.headers["parcelgate-node"] !== node.address, "both PATCHes went to one node");
  check(firstDone.status === 204 && second.status === 423,
        `statuses ${firstDone.status} and ${second.status}, want 204 and 423`);
  await expectKept(ctx, url, file);
}

// SIGKILL for everything of a node: its web server, the program's runs and the client of its
// mount, as when the machine dies.
function killNode(node, runs) {
  for (const pid of node.servers) {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {}
  }
  for (const pid of [...runs, node.client]) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
}

// tus-js-client uploads 64 MiB in one PATCH through the balancer; the node that takes it dies
// while the program writes it. The client's retry reaches the other node, whose HEAD tells an
// offset whose bytes are all there, and it completes the upload there.
async function nodeKilled(ctx) {
  const size = 128 * MiB;
  const file = makeFile(ctx.files, "node-killed.bin", size);
  const position = fs.statSync(bed.log).size;
  const upload = tusUpload(bed.url, file, { chunkSize: size,
                                            retryDelays: [200, 500, 1000, 2000, 4000] });
  // Once the data has bytes, the run of the program is the PATCH's, not the creation's.
  const written = await dataWritten(ctx.target, size, 30000);
  const { node, runs } = await nodeRunning(written ? 30000 : 0);
  if (node) killNode(node, runs);
  const { url } = await upload;
  check(node, "the PATCH never ran");
  const other = bed.nodes.find((n) => n !== node);
  // The balancer logs a request once it has answered it.
  await sleep(200);
  const lines = logFrom(position);
  const killed = lines.findIndex((l) => l.method === "PATCH" && l.node === node.address);
  const after = lines.slice(killed + 1).filter((l) => l.node === other.address);
  ctx.log(`killed ${node.name} with ${written} bytes written (PATCH answered `
          + `${lines[killed]?.status}); then ${after.map((l) => l.method)} through ${other.name}`);
  check(written > 0 && killed >= 0 && lines[killed].status !== 204, "the node was not killed while it wrote");
  check(after.some((l) => l.method === "PATCH"), "the upload was not resumed through the other node");
  await expectKept({ ...ctx, target: { ...ctx.target, ...siteOf(other) } }, url, file);
}

const SCALEOUT_CASES = [
  ["pieces on both nodes: whole upload of 10 MiB in 1 MiB pieces",
   alternating("whole upload of 10 MiB in 1 MiB pieces")],
  ["pieces on both nodes: client killed at random offsets, restarted from its stored URL",
   alternating("client killed at random offsets, restarted from its stored URL")],
  ["parallel uploads: parts on both nodes, the final on either",
   alternating("parallel uploads (4 parts, concatenation)", finalOnEither)],
  ["two PATCHes of one upload on the two nodes: 423", twoNodesOneUpload],
  ["expiry: an expired upload is gone", CASES.find(([n]) => n.startsWith("expiry: an"))[1]],
  ["termination: DELETE removes the upload",
   CASES.find(([n]) => n.startsWith("termination"))[1]],
  // Last: the killed node stays dead.
  ["a node killed (SIGKILL) mid-PATCH, the client resuming through the other", nodeKilled],
];


async function main() {
  const seed = Date.now() % 100000;
  console.log(`      seed ${seed}`);
  const random = generator(seed);
  const target = balancerTarget();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "parcelgate-scaleout-cases-"));
  let passed = 0;
  let failed = 0;
  for (const [name, run] of SCALEOUT_CASES) {
    const files = fs.mkdtempSync(path.join(root, "files-"));
    const notes = [];
    snapshot(target);
    const began = Date.now();
    try {
      await run({ target, files, shared: root, random, log: (line) => notes.push(line) });
      passed++;
      console.log(`ok    ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`
                  + (notes.length ? ` [${notes.join("; ")}]` : ""));
    } catch (error) {
      failed++;
      console.log(`FAIL  ${name}: ${(error.message ?? String(error)).replace(/\s*\n\s*/g, " ")}`
                  + (notes.length ? ` [${notes.join("; ")}]` : ""));
    }
    fs.rmSync(files, { recursive: true, force: true });
  }
  fs.rmSync(root, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

await main();
