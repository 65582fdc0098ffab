// @tus/server with @tus/file-store on a free loopback port, the reference server that the client
// cases also run against. Prints one JSON line (url, uploads folder), then serves until SIGTERM,
// SIGINT or the end of its standard input.
//
// Usage: node peer.mjs --dir FOLDER [--expire-ms N]
import { FileStore } from "@tus/file-store";
import { Server } from "@tus/server";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

const dir = option("--dir");
const expire = Number(option("--expire-ms", "0"));
const server = new Server({
  path: "/files",
  datastore: new FileStore({ directory: dir, expirationPeriodInMilliseconds: expire || undefined }),
});
const listener = server.listen({ host: "127.0.0.1", port: 0 }, () => {
  const { port } = listener.address();
  const url = `http://127.0.0.1:${port}/files`;
  console.log(JSON.stringify({ name: "@tus/server", url, uploads: dir }));
});
const stop = () => listener.close(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
process.stdin.on("end", stop);
process.stdin.resume();
