// Runs the client cases with tus-js-client against the program under Apache (mod_cgid), nginx
// with fcgiwrap and lighttpd, and against @tus/server with @tus/file-store, each started here on
// a free loopback port, and then two servers that share one uploads folder, and the program as a
// FastCGI responder under nginx, lighttpd and Apache (mod_proxy_fcgi). The program takes a
// 1 GiB upload under every server: under nginx with the client killed twice, under Apache and
// lighttpd whole, all from one source file; "front" is the program under lighttpd reached through
// the nginx front proxy of docs/resumable.md, for the cases whose requests go through it. Prints
// one line per case and target, the table of
// what each target passes, and an 'N passed, N failed' line (', N skipped' after it for cases
// that this machine cannot run); only the program's cases count as failures, since the peer's
// misses are what the table compares.
//
// Usage: node run.mjs [--program build/parcelgate]
//                     [--targets tus-server,apache-cgid,nginx,lighttpd,shared,front,
//                                nginx-fastcgi,lighttpd-fastcgi,apache-fastcgi]
//                     [--no-big] [--seed N] [--table FILE] [--keep]
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { big, bigWhole, CASES, FRONT_CASES, SHARED_CASES, snapshot } from "./cases.mjs";
import { Skip, startPeer, startProgram } from "./targets.mjs";
import { generator } from "./seeded.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const argv = process.argv.slice(2);
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const program = path.resolve(option("--program", path.join(repo, "build/parcelgate")));
const targets = option("--targets", "tus-server,apache-cgid,nginx,lighttpd,shared,front," +
                       "nginx-fastcgi,lighttpd-fastcgi,apache-fastcgi").split(",");
const seed = Number(option("--seed", String(Date.now() % 100000)));
// A connection of its own for every request, the client's included: a kept-alive one that the
// server closes after its idle time (lighttpd's is 5 s) fails the next request that takes it.
http.globalAgent = new http.Agent({ keepAlive: false });
const BIG = {
  nginx: ["1 GiB in 8 MiB pieces, client killed twice, resumed", big],
  "apache-cgid": ["whole upload of 1 GiB in 8 MiB pieces", bigWhole],
  lighttpd: ["whole upload of 1 GiB in 8 MiB pieces", bigWhole],
  "nginx-fastcgi": ["1 GiB in 8 MiB pieces, client killed twice, resumed", big],
  "lighttpd-fastcgi": ["whole upload of 1 GiB in 8 MiB pieces", bigWhole],
  "apache-fastcgi": ["whole upload of 1 GiB in 8 MiB pieces", bigWhole],
};


// "shared" is nginx and lighttpd on two ports with one uploads folder; the second is the case's
// other server.
async function start(label, root) {
  fs.mkdirSync(root, { recursive: true, mode: 0o755 });
  if (label === "tus-server") return startPeer(root);
  if (label === "front") return startProgram("lighttpd", root, program, { front: true });
  if (label !== "shared") return startProgram(label, root, program);
  const folder = path.join(root, "uploads");
  const first = await startProgram("nginx", path.join(root, "nginx"), program, { folder });
  const other = await startProgram("lighttpd", path.join(root, "lighttpd"), program, { folder });
  const stopFirst = first.stop;
  const stop = () => Promise.all([stopFirst(), other.stop()]);
  return { ...first, name: "nginx + lighttpd", other, stop };
}

function casesOf(label) {
  if (label === "shared") return SHARED_CASES;
  if (label === "front") return FRONT_CASES;
  return BIG[label] && !argv.includes("--no-big") ? [...CASES, BIG[label]] : CASES;
}

async function runTarget(label, root, results, random) {
  let target;
  try {
    target = await start(label, path.join(root, label));
  } catch (error) {
    results.push({ label, name: "starts", error: error.message });
    return;
  }
  try {
    for (const [name, run, { programOnly = false, only = label } = {}] of casesOf(label)) {
      if ((programOnly && !target.program) || only !== label) continue;
      const files = fs.mkdtempSync(path.join(root, "files-"));
      const notes = [];
      const ctx = { target, other: target.other, files, shared: root, random,
                    log: (line) => notes.push(line) };
      snapshot(target);
      const began = Date.now();
      let error = null;
      let skipped = null;
      try {
        await run(ctx);
      } catch (caught) {
        const message = (caught.message ?? String(caught)).replace(/\s*\n\s*/g, " ");
        if (caught instanceof Skip) skipped = message;
        else error = message;
      }
      fs.rmSync(files, { recursive: true, force: true });
      const seconds = ((Date.now() - began) / 1000).toFixed(1);
      results.push({ label, name, error, skipped });
      const detail = notes.length ? ` [${notes.join("; ")}]` : "";
      // The peer's misses are findings of the comparison, not failures of this run.
      const mark = skipped ? "skip" : !error ? "ok  " : target.program ? "FAIL" : "miss";
      const reason = error || skipped ? `: ${error || skipped}` : "";
      console.log(`${mark}  ${target.name}: ${name} (${seconds} s)${detail}${reason}`);
    }
  } finally {
    await target.stop();
  }
}

// The table of docs/resumable.md: one row per case, one column per target.
function table(results, root) {
  const names = [...new Set(results.map((r) => r.name))];
  const header = `| case | ${targets.join(" | ")} |\n|---|${targets.map(() => "---").join("|")}|\n`;
  return header + names.map((name) => {
    const cells = targets.map((label) => {
      const r = results.find((x) => x.label === label && x.name === name);
      if (!r) return "n/a";
      if (r.skipped) return `skipped: ${r.skipped.replace(/\|/g, "/").slice(0, 160)}`;
      if (!r.error) return "passes";
      return `fails: ${r.error.replaceAll(root, "…").replace(/\|/g, "/").slice(0, 160)}`;
    });
    return `| ${name} | ${cells.join(" | ")} |`;
  }).join("\n") + "\n";
}

async function main() {
  if (targets.some((t) => t !== "tus-server") && !fs.existsSync(program)) {
    throw new Error(`no program at ${program}: build it first`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "parcelgate-resumable-"));
  fs.chmodSync(root, 0o755);
  console.log(`seed ${seed}`);
  const random = generator(seed);
  const results = [];
  try {
    for (const label of targets) await runTarget(label, root, results, random);
  } finally {
    // The 1 GiB source goes even when the test folders are kept.
    fs.rmSync(path.join(root, "big.bin"), { force: true });
  }
  const summary = table(results, root);
  console.log(summary);
  if (argv.includes("--table")) fs.writeFileSync(option("--table"), summary);
  const peer = results.filter((r) => r.label === "tus-server");
  const peerPassed = peer.filter((r) => !r.error).length;
  if (peer.length) console.log(`@tus/server passed ${peerPassed} of ${peer.length} cases`);
  const counted = results.filter((r) => r.label !== "tus-server");
  const failed = counted.filter((r) => r.error).length;
  const skipped = counted.filter((r) => r.skipped).length;
  if (failed || argv.includes("--keep")) console.log(`test folders kept in ${root}`);
  else fs.rmSync(root, { recursive: true, force: true });
  const skips = skipped ? `, ${skipped} skipped` : "";
  console.log(`${counted.length - failed - skipped} passed, ${failed} failed${skips}`);
  process.exitCode = failed ? 1 : 0;
}

await main();
