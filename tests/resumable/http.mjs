// Plain tus requests for the cases that tus-js-client cannot make: a wrong offset, a wrong
// checksum, two PATCHes at once, a PATCH whose connection is cut part way, a chunked PATCH.
import http from "node:http";

const TUS = { "Tus-Resumable": "1.0.0" };

// Sends a request whose body write(req) writes; resolves with status, headers (lower-case
// names) and body as a Buffer.
function exchange(url, options, write) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, options, (res) => {
      const parts = [];
      res.on("data", (part) => parts.push(part));
      res.on("end", () => {
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    write(req);
  });
}

// One request; resolves as exchange() does.
export function request(method, url, headers = {}, body = null) {
  const length = body ? { "Content-Length": body.length } : {};
  return exchange(url, { method, headers: { ...TUS, ...length, ...headers } },
                  (req) => req.end(body ?? undefined));
}

// POST to the creation URL; resolves with the absolute upload URL and the response's headers.
export async function creation(endpoint, length, filename = "raw.bin") {
  const metadata = `filename ${Buffer.from(filename).toString("base64")}`;
  const res = await request("POST", endpoint, {
    "Upload-Length": String(length), "Upload-Metadata": metadata,
  });
  if (res.status !== 201 || !res.headers.location) {
    throw new Error(`creation: status ${res.status}, Location ${res.headers.location}`);
  }
  return { url: new URL(res.headers.location, endpoint).href, headers: res.headers };
}

export async function create(endpoint, length, filename) {
  return (await creation(endpoint, length, filename)).url;
}

export function patch(url, offset, data, headers = {}) {
  return request("PATCH", url, {
    "Content-Type": "application/offset+octet-stream", "Upload-Offset": String(offset), ...headers,
  }, data);
}

export async function head(url) {
  const res = await request("HEAD", url);
  const offset = res.headers["upload-offset"];
  return { ...res, offset: offset === undefined ? undefined : Number(offset) };
}

// A PATCH that announces all of data but sends only its first `sent` bytes, waits for them to
// leave, and then drops the connection. Resolves once the connection is gone.
export function cutPatch(url, offset, data, sent) {
  return new Promise((resolve) => {
    const req = http.request(url, {
      method: "PATCH",
      headers: {
        ...TUS, "Content-Type": "application/offset+octet-stream", "Upload-Offset": String(offset),
        "Content-Length": data.length,
      },
    });
    req.on("error", () => {});
    req.on("close", resolve);
    req.on("response", (res) => res.resume());
    req.write(data.subarray(0, sent), () => setTimeout(() => req.destroy(), 300));
  });
}

// A PATCH of data sent in two halves with a pause between them, so that another request can
// come while this one holds its upload. Resolves with the status.
export function slowPatch(url, offset, data, pauseMs) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: "PATCH",
      headers: {
        ...TUS, "Content-Type": "application/offset+octet-stream", "Upload-Offset": String(offset),
        "Content-Length": data.length,
      },
    }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    const half = data.length >> 1;
    req.write(data.subarray(0, half), () => setTimeout(() => req.end(data.subarray(half)), pauseMs));
  });
}

// A PATCH without Content-Length: the body goes chunked, in pieces of pieceBytes as written.
// Resolves as request() does.
export function chunkedPatch(url, offset, data, pieceBytes = 256 * 1024) {
  const headers = {
    ...TUS, "Content-Type": "application/offset+octet-stream", "Upload-Offset": String(offset),
    "Transfer-Encoding": "chunked",
  };
  return exchange(url, { method: "PATCH", headers }, (req) => {
    for (let at = 0; at < data.length; at += pieceBytes) {
      req.write(data.subarray(at, at + pieceBytes));
    }
    req.end();
  });
}
