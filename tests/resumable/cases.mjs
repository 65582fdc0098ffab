// The client cases, each run against every target: uploads made with tus-js-client (in this
// process, or as a process of its own that is killed and started again) and plain requests for
// what the client cannot be made to send. Each ends with the kept copy identical to the source,
// or with the status that the protocol gives, and with no data of the upload left behind.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Upload } from "tus-js-client";
import {
  chunkedPatch, create, creation, cutPatch, head, patch, request, slowPatch,
} from "./http.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const MiB = 1 << 20;
const COMPANION = /^upload\.vbs\?file=((?:%[0-9A-F]{2})*)&key=((?:%3[0-9]){6})$/;

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

function equal(what, got, want) {
  check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sha256(file) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    fs.createReadStream(file)
      .on("data", (d) => hash.update(d))
      .on("end", () => resolve(hash.digest("hex")))
      .on("error", reject);
  });
}

// A source's digest, once per file: the 1 GiB source is shared by several cases.
const sourceHashes = new Map();
function sourceSha256(file) {
  const { size, mtimeMs } = fs.statSync(file);
  const key = `${file} ${size} ${mtimeMs}`;
  if (!sourceHashes.has(key)) sourceHashes.set(key, sha256(file));
  return sourceHashes.get(key);
}

// Writes size random bytes to a new file, a piece at a time.
export function makeFile(folder, name, size) {
  const file = path.join(folder, name);
  const fd = fs.openSync(file, "w");
  for (let done = 0; done < size; done += 64 * MiB) {
    fs.writeSync(fd, randomBytes(Math.min(64 * MiB, size - done)));
  }
  fs.closeSync(fd);
  return file;
}

// Every file under folder, with its size.
function walk(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    return entry.isDirectory() ? walk(full) : [{ path: full, size: fs.statSync(full).size }];
  });
}

const idOf = (url) => new URL(url).pathname.split("/").pop();

// The files of the uploads folder when a case starts; what the case leaves is checked against it.
export function snapshot(target) {
  target.before = new Set(walk(target.uploads).map((f) => f.path));
}

// No copy of an upload's data stays in the uploads folder but the kept copy itself: only the
// records of finished uploads may remain.
function expectNoDataLeft(target, kept) {
  const left = walk(target.uploads).filter((f) => f.path !== kept && target.isData(f.path)
                                              && !target.before?.has(f.path));
  check(!left.length, `data left in the uploads folder: ${left.map((f) => `${f.path} (${f.size} B)`)}`);
}

function expectNothingNamed(target, url) {
  const left = walk(target.uploads).filter((f) => f.path.includes(idOf(url)));
  check(!left.length, `files of ${idOf(url)} left: ${left.map((f) => f.path)}`);
}

// The end of every finished upload: the companion named (for the program), the kept copy equal
// to the source, HEAD telling the upload is whole (and naming the companion again), the companion
// reached with the file's name and key, and no other copy of the data.
async function expectFinished(target, url, companion, source, name) {
  const { size } = fs.statSync(source);
  let keptName = name;
  if (target.program) {
    const match = COMPANION.exec(companion ?? "");
    check(match, `Parcelgate-Companion header: ${JSON.stringify(companion)}`);
    keptName = decodeURIComponent(match[1]);
  }
  const kept = target.keptCopy(url, companion);
  check(kept && fs.existsSync(kept), `no kept copy (${kept})`);
  const [keptHash, sourceHash] = await Promise.all([sha256(kept), sourceSha256(source)]);
  equal("kept copy's sha256", keptHash, sourceHash);
  const state = await head(url);
  check([200, 204].includes(state.status), `HEAD of the finished upload: status ${state.status}`);
  equal("HEAD Upload-Offset", state.offset, size);
  equal("HEAD Upload-Length", Number(state.headers["upload-length"]), size);
  if (target.program) {
    equal("HEAD Parcelgate-Companion", state.headers["parcelgate-companion"], companion);
    equal("file name sent on", keptName, name);
    const page = await request("GET", new URL(companion, target.endpoint).href);
    const key = decodeURIComponent(COMPANION.exec(companion)[2]);
    const shown = page.body.toString().split("\n").slice(1).join("\n");
    equal("companion page", shown, `file=${name}\nkey=${key}\nsize=${size}\n`);
  }
  expectNoDataLeft(target, kept);
  return kept;
}

// One upload with tus-js-client in this process; resolves with its URL and final response.
export function tusUpload(endpoint, file, options = {}) {
  return new Promise((resolve, reject) => {
    const upload = new Upload(fs.createReadStream(file), {
      endpoint,
      chunkSize: MiB,
      metadata: { filename: path.basename(file) },
      retryDelays: null,
      ...options,
      onSuccess: ({ lastResponse }) => resolve({
        url: upload.url, companion: lastResponse.getHeader("Parcelgate-Companion"),
      }),
      onError: reject,
    });
    upload.start();
  });
}

async function whole(ctx, size, chunkSize, name) {
  const file = makeFile(ctx.files, name, size);
  const { url, companion } = await tusUpload(ctx.target.endpoint, file, { chunkSize });
  await expectFinished(ctx.target, url, companion, file, name);
}

// Runs client.mjs until it finishes, or kills it (SIGKILL) once it has sent killAt bytes.
function runClient(ctx, file, store, { chunk, parallel = 1, killAt = Infinity }) {
  const args = [path.join(here, "client.mjs"), "--endpoint", ctx.target.endpoint, "--file", file,
                "--store", store, "--chunk", String(chunk), "--parallel", String(parallel)];
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  const events = [];
  let buffered = "";
  child.stdout.on("data", (data) => {
    buffered += data;
    for (let end; (end = buffered.indexOf("\n")) >= 0; buffered = buffered.slice(end + 1)) {
      const event = JSON.parse(buffered.slice(0, end));
      events.push(event);
      if (event.sent >= killAt) child.kill("SIGKILL");
    }
  });
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve({ events, code, signal })));
}

// The runs of the program that are working on a request now.
// The runs of the program: its processes, or, for a FastCGI responder that stays running between
// requests, those that hold a file of the uploads folder open (a request on an upload).
function programRuns(target) {
  const program = fs.realpathSync(path.join(target.site, "upload.cgi"));
  const uploads = fs.existsSync(target.uploads) ? fs.realpathSync(target.uploads) + "/" : null;
  const working = (pid) => uploads && fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(uploads);
    } catch {
      return false;
    }
  });
  return fs.readdirSync("/proc").filter((pid) => {
    try {
      return /^\d+$/.test(pid) && fs.readlinkSync(`/proc/${pid}/exe`) === program &&
             (!target.resident || working(pid));
    } catch {
      return false;
    }
  }).map(Number);
}

async function waitForRun(target, ms) {
  for (let waited = 0; waited < ms; waited += 20) {
    const runs = programRuns(target);
    if (runs.length) return runs;
    await sleep(20);
  }
  return [];
}

// The runs of the program once it has begun to write the upload's data, up to ms: a server that
// takes the body whole first starts the program only then, and the program's run is short, shorter
// than a scan of /proc on a busy machine may take, so its first write is watched for instead.
async function runOnceWriting(target, dataFile, ms, start) {
  const watcher = fs.watch(path.dirname(dataFile));
  const writing = new Promise((resolve) => {
    watcher.on("change", (_, name) => { if (name === path.basename(dataFile)) resolve(); });
  });
  start();
  const timeout = sleep(ms);
  await Promise.race([writing, timeout]);
  watcher.close();
  return programRuns(target);
}

// Waits until no run of the program is left working on a request (after a client was cut off,
// the program under a server that streams the body goes on until its input ends).
async function settle(target) {
  if (!target.program) return sleep(300);
  for (let i = 0; i < 200 && programRuns(target).length; i++) await sleep(50);
}

// The program killed with SIGKILL while it takes a PATCH: under a server that streams the body
// once half of it has gone out, under the others as soon as the program starts. The next HEAD
// reports an offset whose bytes are all there, and the client completes the upload from it.
async function programKilled(ctx) {
  const { target } = ctx;
  const file = makeFile(ctx.files, "killed-program.bin", 32 * MiB);
  const data = fs.readFileSync(file);
  const url = await create(target.endpoint, data.length, "killed-program.bin");
  const req = http.request(url, {
    method: "PATCH",
    headers: { "Tus-Resumable": "1.0.0", "Content-Type": "application/offset+octet-stream",
               "Upload-Offset": "0", "Content-Length": data.length },
  });
  req.on("error", () => {});
  req.on("response", (res) => res.resume());
  const closed = new Promise((resolve) => req.on("close", resolve));
  await new Promise((resolve) => req.write(data.subarray(0, data.length / 2), resolve));
  let runs = await waitForRun(target, target.streams ? 5000 : 300);
  if (runs.length) await sleep(200);
  else {
    const dataFile = path.join(target.uploads, `${url.split("/").pop()}.bin`);
    runs = await runOnceWriting(target, dataFile, 10000,
                                () => req.end(data.subarray(data.length / 2)));
  }
  check(runs.length, "the program never ran");
  for (const pid of runs) process.kill(pid, "SIGKILL");
  req.destroy();
  await closed;
  await settle(target);
  const state = await head(url);
  ctx.log(`offset after the kill: ${state.offset}`);
  check(state.offset >= 0 && state.offset <= data.length, `offset ${state.offset}`);
  const { companion } = await tusUpload(target.endpoint, file, { uploadUrl: url });
  await expectFinished(target, url, companion, file, "killed-program.bin");
}

// The client is killed at each of killAt (bytes sent) and started again; every run must resume
// the same upload from the URL it stored, and the last one finish it.
async function killedAndRestarted(ctx, file, chunk, killAt, parallel = 1) {
  const store = path.join(ctx.files, `${path.basename(file)}.urls.json`);
  const urls = new Set();
  for (const [run, at] of [...killAt, Infinity].entries()) {
    const result = await runClient(ctx, file, store, { chunk, parallel, killAt: at });
    for (const e of result.events) if (e.url) urls.add(e.url);
    const resumed = result.events.find((e) => "resumed" in e)?.resumed;
    equal(`run ${run + 1} found its stored upload`, resumed, run > 0);
    if (at !== Infinity) {
      equal(`run ${run + 1} ended by`, result.signal, "SIGKILL");
      await settle(ctx.target);
      continue;
    }
    const success = result.events.find((e) => e.success);
    check(success, `last run did not finish: ${JSON.stringify(result.events.slice(-3))}`);
    check(urls.size === 1 || parallel > 1, `runs used several uploads: ${[...urls]}`);
    return expectFinished(ctx.target, success.url, success.companion, file, path.basename(file));
  }
}

async function killed(ctx) {
  const size = 16 * MiB;
  const file = makeFile(ctx.files, "killed.bin", size);
  const offsets = [ctx.random(MiB, 7 * MiB), ctx.random(8 * MiB, 15 * MiB)];
  ctx.log(`killed at ${offsets} bytes sent`);
  await killedAndRestarted(ctx, file, 2 * MiB, offsets);
}

// The 1 GiB source: made once, in the run's folder, for every 1 GiB case (run.mjs removes it).
function bigSource(ctx) {
  const file = path.join(ctx.shared, "big.bin");
  if (!fs.existsSync(file) || fs.statSync(file).size !== 1024 * MiB) {
    makeFile(ctx.shared, "big.bin", 1024 * MiB);
  }
  return file;
}

// The must-show case: 1 GiB in 8 MiB pieces, the client killed twice part way. The kept copy
// goes once checked, so that the run holds one 1 GiB copy besides the source at most.
export async function big(ctx) {
  const offsets = [ctx.random(200 * MiB, 400 * MiB), ctx.random(550 * MiB, 800 * MiB)];
  ctx.log(`killed at ${offsets} bytes sent`);
  fs.rmSync(await killedAndRestarted(ctx, bigSource(ctx), 8 * MiB, offsets));
}

export async function bigWhole(ctx) {
  const file = bigSource(ctx);
  const { url, companion } = await tusUpload(ctx.target.endpoint, file, { chunkSize: 8 * MiB });
  fs.rmSync(await expectFinished(ctx.target, url, companion, file, "big.bin"));
}

// PATCHes cut off at random byte offsets: each keeps at most what was sent (under a server that
// streams the body, some of it), and the client then resumes from HEAD's offset.
async function cuts(ctx) {
  const size = 6 * MiB;
  const file = makeFile(ctx.files, "cut.bin", size);
  const data = fs.readFileSync(file);
  const url = await create(ctx.target.endpoint, size, "cut.bin");
  let advanced = false;
  for (let i = 0; i < 3; i++) {
    const before = (await head(url)).offset;
    const sent = ctx.random(64 * 1024, Math.min(2 * MiB, size - before - 1));
    await cutPatch(url, before, data.subarray(before), sent);
    await settle(ctx.target);
    const after = await head(url);
    ctx.log(`cut after ${sent} of ${size - before} bytes at ${before}: offset now ${after.offset}`);
    check(after.offset >= before && after.offset <= before + sent,
          `offset ${after.offset} after sending ${sent} bytes from ${before}`);
    advanced ||= after.offset > before;
  }
  if (ctx.target.streams) check(advanced, "no cut PATCH kept any of its bytes");
  const { companion } = await tusUpload(ctx.target.endpoint, file, { uploadUrl: url });
  await expectFinished(ctx.target, url, companion, file, "cut.bin");
}

async function parallel(ctx) {
  const file = makeFile(ctx.files, "parallel.bin", 8 * MiB + 3);
  const { url, companion } = await tusUpload(ctx.target.endpoint, file, { parallelUploads: 4 });
  await expectFinished(ctx.target, url, companion, file, "parallel.bin");
}

// Two PATCHes of one upload at once: the first sends half its body and pauses, the second comes
// meanwhile. One wins; the other gets 409 Conflict or 423 Locked, and the upload is whole.
async function twoClients(ctx) {
  const file = makeFile(ctx.files, "two.bin", 4 * MiB);
  const data = fs.readFileSync(file);
  const url = await create(ctx.target.endpoint, data.length, "two.bin");
  const first = slowPatch(url, 0, data, 1500);
  await sleep(300);
  const second = (await patch(url, 0, data)).status;
  const statuses = [await first, second];
  ctx.log(`statuses: ${statuses}`);
  check(statuses.filter((s) => s === 204).length === 1 && statuses.some((s) => [409, 423].includes(s)),
        `statuses ${statuses}, want one 204 and one 409 or 423`);
  await settle(ctx.target);
  const state = await head(url);
  await expectFinished(ctx.target, url, state.headers["parcelgate-companion"], file, "two.bin");
}

async function wrongOffset(ctx) {
  const file = makeFile(ctx.files, "offset.bin", 1000);
  const data = fs.readFileSync(file);
  const url = await create(ctx.target.endpoint, data.length, "offset.bin");
  equal("PATCH at a wrong offset", (await patch(url, 5, data.subarray(5))).status, 409);
  equal("offset after it", (await head(url)).offset, 0);
  const done = await patch(url, 0, data);
  equal("PATCH at the right offset", done.status, 204);
  await expectFinished(ctx.target, url, done.headers["parcelgate-companion"], file, "offset.bin");
}

const digest = (algorithm, data) => createHash(algorithm).update(data).digest("base64");

async function wrongChecksum(ctx) {
  const file = makeFile(ctx.files, "checksum.bin", 3000);
  const data = fs.readFileSync(file);
  const url = await create(ctx.target.endpoint, data.length, "checksum.bin");
  const piece = data.subarray(0, 1000);
  const other = digest("sha1", data.subarray(1, 1001));
  const wrong = await patch(url, 0, piece, { "Upload-Checksum": `sha1 ${other}` });
  equal("PATCH with a wrong sha1", wrong.status, 460);
  equal("offset after it", (await head(url)).offset, 0);
  const right = await patch(url, 0, piece, { "Upload-Checksum": `sha1 ${digest("sha1", piece)}` });
  equal("PATCH with the right sha1", right.status, 204);
  const rest = data.subarray(1000);
  const last = await patch(url, 1000, rest, { "Upload-Checksum": `sha256 ${digest("sha256", rest)}` });
  equal("PATCH with the right sha256", last.status, 204);
  await expectFinished(ctx.target, url, last.headers["parcelgate-companion"], file, "checksum.bin");
}

// Against a twin of the target whose uploads expire soon: the unfinished upload tells its expiry,
// is gone once that has passed, and its files are removed. The case is timed by the expiry that
// the server announces: a PATCH refused once the creation's expiry had passed is a slow machine,
// not a fault, and is tried again with a new upload; one refused before it fails the case.
async function expiry(ctx) {
  const twin = await ctx.target.expiring();
  try {
    const data = randomBytes(2000);
    let url;
    let part;
    for (let attempt = 1; ; attempt++) {
      const created = await creation(twin.endpoint, data.length, "expiring.bin");
      url = created.url;
      part = await patch(url, 0, data.subarray(0, 1000));
      const answered = Date.now();
      if (part.status === 204) break;
      const deadline = Date.parse(created.headers["upload-expires"]);
      check(attempt < 3 && [404, 410].includes(part.status) && answered >= deadline,
            `PATCH: got ${part.status}, want 204 (answered ${answered - deadline} ms after the `
            + `creation's Upload-Expires, ${created.headers["upload-expires"]})`);
      ctx.log(`attempt ${attempt}: the upload expired before its PATCH ran`);
    }
    const now = Date.now();
    const expires = Date.parse(part.headers["upload-expires"]);
    check(expires > now && expires <= now + twin.expireMs + 1000,
          `Upload-Expires ${part.headers["upload-expires"]}: want within ${twin.expireMs} ms`);
    // An HTTP date drops the fraction of a second: a server that counts milliseconds expires the
    // upload up to a second after the time that it announces.
    await sleep(expires - Date.now() + 1200);
    const gone = await head(url);
    check([404, 410].includes(gone.status), `HEAD after expiry: status ${gone.status}`);
    expectNothingNamed(twin, url);
  } finally {
    await twin.stop();
  }
}

async function termination(ctx) {
  const data = randomBytes(MiB);
  const url = await create(ctx.target.endpoint, data.length, "terminated.bin");
  equal("PATCH", (await patch(url, 0, data.subarray(0, 256 * 1024))).status, 204);
  await Upload.terminate(url, { retryDelays: null });
  const gone = await head(url);
  check([404, 410].includes(gone.status), `HEAD after DELETE: status ${gone.status}`);
  expectNothingNamed(ctx.target, url);
}

// Two servers with one uploads folder: a client killed part way through the first resumes, with
// the same upload path, through the second, which sees the offset that the first reported.
async function otherServer(ctx) {
  const size = 16 * MiB;
  const file = makeFile(ctx.files, "shared.bin", size);
  const store = path.join(ctx.files, "urls.json");
  const killAt = ctx.random(3 * MiB, 12 * MiB);
  ctx.log(`killed at ${killAt} bytes sent`);
  const first = await runClient(ctx, file, store, { chunk: MiB, killAt });
  equal("first run ended by", first.signal, "SIGKILL");
  await settle(ctx.target);
  const url = first.events.find((e) => e.url).url;
  const there = new URL(new URL(url).pathname, ctx.other.endpoint).href;
  const here = await head(url);
  check(here.offset > 0, `offset ${here.offset} after the first run`);
  equal("offset through the other server", (await head(there)).offset, here.offset);
  const { companion } = await tusUpload(ctx.other.endpoint, file, { uploadUrl: there });
  ctx.other.before = ctx.target.before;
  await expectFinished(ctx.other, there, companion, file, "shared.bin");
}

// Runs body with a twin of the target that has settings of its own, and stops the twin.
async function withTwin(ctx, settings, body) {
  const twin = await ctx.target.twin(settings);
  try {
    await body(twin);
  } finally {
    await twin.stop();
  }
}

// The size of the upload's data file in its uploads folder; null when there is none.
function dataSize(target, url) {
  const file = path.join(target.uploads, `${idOf(url)}.bin`);
  return fs.existsSync(file) ? fs.statSync(file).size : null;
}

// A new upload of deferred length whose first MiB (of data) is committed; resolves with its URL.
async function deferredWithOneMiB(twin, data) {
  const res = await request("POST", twin.endpoint, { "Upload-Defer-Length": "1" });
  check(res.status === 201 && res.headers.location, `creation: status ${res.status}`);
  const url = new URL(res.headers.location, twin.endpoint).href;
  equal("PATCH of the first MiB", (await patch(url, 0, data.subarray(0, MiB))).status, 204);
  return url;
}

// A chunked PATCH that runs past MaxFileBytes is refused, and the data stays at the offset.
async function chunkedPastMaxFileBytes(ctx) {
  await withTwin(ctx, { limits: { MaxFileBytes: "4M" } }, async (twin) => {
    const data = randomBytes(6 * MiB);
    const url = await deferredWithOneMiB(twin, data);
    const res = await chunkedPatch(url, MiB, data.subarray(MiB));
    equal("chunked PATCH past MaxFileBytes", res.status, 413);
    equal("offset after it", (await head(url)).offset, MiB);
    equal("data file's size after it", dataSize(twin, url), MiB);
  });
}

// On a 10 MiB uploads folder with MinFreeBytes of 5 MiB, a PATCH of 6 MiB after the first MiB is
// refused before any byte when it announces its length, and stopped where the free space would
// drop below the minimum when it comes chunked; the data stays at the committed offset.
async function belowMinFreeBytes(ctx) {
  await withTwin(ctx, { smallFolder: "10m", limits: { MinFreeBytes: "5M" } }, async (twin) => {
    const data = randomBytes(7 * MiB);
    const url = await deferredWithOneMiB(twin, data);
    equal("PATCH with a Content-Length", (await patch(url, MiB, data.subarray(MiB))).status, 507);
    equal("data file's size after it", dataSize(twin, url), MiB);
    const chunked = await chunkedPatch(url, MiB, data.subarray(MiB));
    equal("chunked PATCH", chunked.status, 507);
    equal("its Upload-Offset", chunked.headers["upload-offset"], String(MiB));
    equal("offset after it", (await head(url)).offset, MiB);
    equal("data file's size after it", dataSize(twin, url), MiB);
  });
}

// A PATCH that fills the 10 MiB uploads folder is refused with the committed offset, and the data
// is cut back to it: the folder is not left full.
async function fullMidPatch(ctx) {
  await withTwin(ctx, { smallFolder: "10m" }, async (twin) => {
    const data = randomBytes(12 * MiB);
    const url = await create(twin.endpoint, data.length, "full.bin");
    equal("PATCH of the first MiB", (await patch(url, 0, data.subarray(0, MiB))).status, 204);
    const full = await patch(url, MiB, data.subarray(MiB));
    equal("PATCH that fills the folder", full.status, 507);
    const offset = Number(full.headers["upload-offset"]);
    check(offset >= MiB, `Upload-Offset ${full.headers["upload-offset"]}, want the committed one`);
    equal("offset after it", (await head(url)).offset, offset);
    equal("data file's size after it", dataSize(twin, url), offset);
  });
}

// Against a twin whose uploads expire after 2 s: a PATCH in the second after the creation tells a
// later Upload-Expires than the creation did, and the next PATCH, sent once the creation's has
// passed, is taken and finishes the upload. Timed by the announced expiries; a PATCH refused once
// the expiry it had to beat had passed is a machine too loaded to send it in time, tried again
// with a new upload.
async function expiryMoved(ctx) {
  await withTwin(ctx, { expire: "2s" }, async (twin) => {
    const data = randomBytes(2000);
    for (let attempt = 1; ; attempt++) {
      const created = await creation(twin.endpoint, data.length, "moved.bin");
      const createdExpires = Date.parse(created.headers["upload-expires"]);
      // A little past the second: the program's clock, read coarsely, may lag a few milliseconds.
      await sleep(createdExpires - 900 - Date.now());
      const first = await patch(created.url, 0, data.subarray(0, 1000));
      const late = (status, deadline) => {
        check(attempt < 3 && Date.now() >= deadline,
              `PATCH: got ${status} before the Upload-Expires it had to beat`);
        ctx.log(`attempt ${attempt}: a PATCH came too late`);
      };
      if (first.status !== 204) {
        late(first.status, createdExpires);
        continue;
      }
      const firstExpires = Date.parse(first.headers["upload-expires"]);
      check(firstExpires > createdExpires,
            `the PATCH's Upload-Expires ${first.headers["upload-expires"]} is not after the `
            + `creation's ${created.headers["upload-expires"]}`);
      await sleep(createdExpires + 100 - Date.now());
      const last = await patch(created.url, 1000, data.subarray(1000));
      if (last.status !== 204) {
        late(last.status, firstExpires);
        continue;
      }
      const kept = twin.keptCopy(created.url, last.headers["parcelgate-companion"]);
      check(kept && fs.existsSync(kept), `no kept copy (${kept})`);
      check(fs.readFileSync(kept).equals(data), "the kept copy differs from the source");
      expectNoDataLeft(twin, kept);
      return;
    }
  });
}

export const SHARED_CASES = [
  ["two servers, one uploads folder: resumed through the other server", otherServer],
];

// Through a front proxy that mounts the program under another path: the cases whose every
// request goes to the URLs that the program announced.
const FRONT_NAMES = new Set([
  "whole upload of 0 B", "whole upload of 1 B", "whole upload of 10 MiB in 1 MiB pieces",
  "client killed at random offsets, restarted from its stored URL",
  "parallel uploads (4 parts, concatenation)", "wrong offset: 409, nothing changed",
  "termination: DELETE removes the upload",
]);

export const CASES = [
  ["whole upload of 0 B", (ctx) => whole(ctx, 0, MiB, "empty.bin")],
  ["whole upload of 1 B", (ctx) => whole(ctx, 1, MiB, "one.bin")],
  ["whole upload of 10 MiB in 1 MiB pieces", (ctx) => whole(ctx, 10 * MiB, MiB, "ten été.bin")],
  ["client killed at random offsets, restarted from its stored URL", killed],
  ["PATCH cut at random byte offsets, then resumed", cuts],
  ["parallel uploads (4 parts, concatenation)", parallel],
  ["two clients PATCH one upload", twoClients],
  ["wrong offset: 409, nothing changed", wrongOffset],
  ["wrong checksum: 460, the piece discarded", wrongChecksum],
  ["expiry: an expired upload is gone", expiry],
  ["program killed (SIGKILL) mid-PATCH, then resumed", programKilled, { programOnly: true }],
  ["termination: DELETE removes the upload", termination],
  // Apache streams every body into the program, a chunked one too, as it arrives.
  ["chunked PATCH past MaxFileBytes: 413, nothing kept past the offset", chunkedPastMaxFileBytes,
   { only: "apache-cgid" }],
  ["MinFreeBytes on a small uploads folder: 507 with or without Content-Length", belowMinFreeBytes,
   { only: "apache-cgid" }],
  ["uploads folder full mid-PATCH: 507, the data cut back to the offset", fullMidPatch,
   { only: "apache-cgid" }],
  ["expiry moved by each PATCH: one past the creation's expiry is taken", expiryMoved,
   { only: "apache-cgid" }],
];

export const FRONT_CASES = CASES.filter(([name]) => FRONT_NAMES.has(name));
