// The servers that the client cases run against: the program under a real web server (started by
// tests/servers/launch.py from the configurations of tests/servers/servers.py) and @tus/server
// with @tus/file-store (peer.mjs). Each target knows its creation URL, where finished and
// unfinished uploads lie, and how to start a twin of itself whose uploads expire soon; the
// program's targets also start twins with settings of their own.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
// The twins' lifetime: long enough that a loaded machine still PATCHes before it runs out (the
// program counts whole seconds, so an upload lives between 5 and 6 s), short for the stage.
const EXPIRE_SECONDS = 6;

// A case that cannot run on this machine: run.mjs lists it as skipped, with its reason.
export class Skip extends Error {}

// Mounts a tmpfs of size (as mount takes it, "10m") on folder; returns what unmounts it.
function mountSmallFolder(folder, size) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${size}`, "parcelgate", folder],
                            { encoding: "utf8" });
  if (mounted.status !== 0) {
    const reason = (mounted.stderr || mounted.error?.message || "").trim();
    throw new Skip(`cannot mount a tmpfs here: ${reason}`);
  }
  return () => spawnSync("umount", ["-l", folder]);
}

// Starts argv and resolves with the first JSON line that it prints; stop() ends it.
function startProcess(argv, what) {
  const child = spawn(argv[0], argv.slice(1), { cwd: repo, stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${output}`)), 60000);
    child.on("exit", (code) => reject(new Error(`${what} ended (${code}): ${output}`)));
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const line = output.split("\n").find((l) => l.startsWith("{"));
      if (!line || !output.includes("\n")) return;
      clearTimeout(timer);
      const info = JSON.parse(line);
      const exited = new Promise((done) => child.on("exit", done));
      info.stop = async () => {
        child.stdin.end();
        child.kill("SIGTERM");
        await exited;
      };
      resolve(info);
    });
  });
}

// The program under one web server configuration, with the resumable mode switched on: its
// uploads folder, ExpireAfter and [limits] keys ({ MinFreeBytes: "5M" }) when given, with
// smallFolder ("10m") an uploads folder of its own that is a tmpfs of that size, and with front
// reached through the nginx front proxy of docs/resumable.md under /api/tus (its PublicUrl).
export async function startProgram(server, root, program, settings = {}) {
  const { expire = "", limits = {}, smallFolder = "", front = false } = settings;
  const folder = smallFolder ? `${root}-uploads` : settings.folder ?? "";
  const unmount = smallFolder ? mountSmallFolder(folder, smallFolder) : null;
  const argv = ["python3", "tests/servers/launch.py", "--server", server, "--root", root,
                "--program", program, "--resumable"];
  if (folder) argv.push("--folder", folder);
  if (expire) argv.push("--expire", expire);
  for (const [name, value] of Object.entries(limits)) argv.push("--limit", `${name}=${value}`);
  if (front) argv.push("--front");
  let info;
  try {
    info = await startProcess(argv, server);
  } catch (error) {
    unmount?.();
    throw error;
  }
  let twins = 0;
  return {
    label: front ? "front" : server,
    name: info.name,
    program: true,
    // nginx straight to the FastCGI responder streams the body (fastcgi_request_buffering off).
    streams: server.startsWith("apache") || server === "nginx-fastcgi",
    resident: server.endsWith("-fastcgi"),
    endpoint: info.url,
    site: info.site,
    uploads: info.uploads,
    async stop() {
      await info.stop();
      unmount?.();
    },
    // Where the finished upload's bytes are: the kept copy that the companion URL names.
    keptCopy(_url, companion) {
      const key = /&key=((?:%3[0-9]){6})$/.exec(companion ?? "");
      return key && path.join(info.site, `upload_${decodeURIComponent(key[1])}.dat`);
    },
    // An upload's bytes are <id>.bin in the uploads folder, its state record <id>.info.
    isData: (file) => file.endsWith(".bin"),
    async expiring() {
      const twin = await startProgram(server, `${root}-expiring`, program,
                                      { expire: `${EXPIRE_SECONDS}s`, front });
      return { ...twin, expireMs: EXPIRE_SECONDS * 1000 };
    },
    // A twin with the settings of startProgram; the caller stops it.
    twin: (settings) => startProgram(server, `${root}-twin${++twins}`, program,
                                     { front, ...settings }),
  };
}

// @tus/server with @tus/file-store: the reference server of the protocol.
export async function startPeer(root) {
  const start = async (dir, expireMs) => {
    fs.mkdirSync(dir, { recursive: true });
    const argv = [process.execPath, path.join(here, "peer.mjs"), "--dir", dir];
    if (expireMs) argv.push("--expire-ms", String(expireMs));
    const info = await startProcess(argv, "@tus/server");
    return {
      label: "tus-server",
      name: "@tus/server + @tus/file-store",
      program: false,
      streams: true,
      endpoint: info.url,
      uploads: dir,
      stop: info.stop,
      keptCopy: (url) => url && path.join(dir, new URL(url).pathname.split("/").pop()),
      // The store keeps an upload's bytes under its id, and its record as <id>.json.
      isData: (file) => !file.endsWith(".json"),
      expireMs: expireMs || undefined,
      expiring: () => start(`${dir}-expiring`, EXPIRE_SECONDS * 1000),
    };
  };
  return start(path.join(root, "files"));
}
