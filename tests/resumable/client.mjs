// One tus-js-client upload of a file, as a process of its own so that a test can kill it and
// start it again: the upload URL is kept in a URL store on disk under the file's fingerprint,
// and a new run resumes the upload that the store names. Prints one JSON line per event:
// {"resumed"} at the start, {"url"} once the upload URL is known, {"sent"} as bytes go out,
// {"progress"} after each piece, and at the end {"success", "companion"} or {"error"}.
//
// Usage: node client.mjs --endpoint URL --file PATH --store PATH [--chunk BYTES]
//                        [--parallel N]
import fs from "node:fs";
import path from "node:path";
import { FileUrlStorage, Upload } from "tus-js-client";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

function report(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

const file = option("--file");
let reported = 0;
const upload = new Upload(fs.createReadStream(file), {
  endpoint: option("--endpoint"),
  chunkSize: Number(option("--chunk", String(8 << 20))),
  parallelUploads: Number(option("--parallel", "1")),
  metadata: { filename: path.basename(file) },
  urlStorage: new FileUrlStorage(option("--store")),
  retryDelays: [0, 500, 1000],
  onUploadUrlAvailable: () => report({ url: upload.url }),
  // Every 256 KiB sent, so that a test can kill the client part way through a PATCH.
  onProgress: (sent) => {
    if (sent >> 18 > reported >> 18) report({ sent });
    reported = sent;
  },
  onChunkComplete: (_, accepted) => report({ progress: accepted }),
  onSuccess: ({ lastResponse }) => {
    const companion = lastResponse.getHeader("Parcelgate-Companion");
    report({ success: true, url: upload.url, companion });
  },
  onError: (error) => {
    report({ error: error.message });
    process.exitCode = 1;
  },
});

const previous = await upload.findPreviousUploads();
if (previous.length) upload.resumeFromPreviousUpload(previous[0]);
report({ resumed: previous.length > 0 });
upload.start();
