// Headless Chromium against the program under Apache with mod_cgid and as a FastCGI responder
// straight under nginx, both of which hand the body on to the program as it arrives: a 200 MiB
// file sent through the default form against MaxRequestBytes = 10M must show the refusal page,
// not a connection error, and leave no temporary file and no kept copy.
//
// Usage: node limits_test.mjs [--program build/parcelgate] [--screenshots DIR]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, equal, launch, makeFile, runCases, runSuite, shots } from "./site.mjs";

const MiB = 1 << 20;

// A file of size bytes, written in blocks so that it never sits whole in memory.
function makeLargeFile(folder, name, size) {
  const file = path.join(folder, name);
  const block = Buffer.alloc(MiB, "parcelgate ");
  const fd = fs.openSync(file, "w");
  for (let written = 0; written < size; written += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
  return file;
}

const REFUSAL_TEXT =
  "Upload refused\n\nThe upload is larger than this site accepts.\n\n" +
  "Limit: MaxRequestBytes = 10485760 bytes (10 MiB) per request.";

async function farOverTheLimit({ page, server, files }) {
  fs.writeFileSync(path.join(server.site, "upload.ini"), "[limits]\nMaxRequestBytes = 10M\n");
  const file = makeLargeFile(files, "far too large.bin", 200 * MiB);
  await page.goto(server.url);
  await page.setInputFiles("input[type=file][name=filename]", file);
  const answer = page.waitForResponse((r) => r.request().method() === "POST", { timeout: 120000 });
  await page.click("input[type=submit]");
  equal("status", (await answer).status(), 413);
  await page.waitForLoadState("load");
  equal("title", await page.title(), "Upload refused");
  equal("page text", await page.innerText("body"), REFUSAL_TEXT);
  await page.screenshot({ path: path.join(shots, "limits-refused.png") });
  equal("temporary files", fs.readdirSync(server.tmp).join(","), "");
  const kept = fs.readdirSync(server.site).filter((n) => n.endsWith(".dat"));
  equal("kept copies", kept.join(","), "");
}

// The failures that end an upload on the error page, each made and undone around one upload:
// an unusable settings file, a file where the temporary folder should be, and the temporary
// folder on a small tmpfs filled to the last byte (skipped where this machine does not let us
// mount). Each gives the error page's function.
function failures(server) {
  const settingsFile = path.join(server.site, "upload.ini");
  const away = `${server.tmp}.away`;
  let mounted = false;
  return [
    {
      what: "an unusable settings file", function: "ReadSettings",
      make: () => fs.writeFileSync(settingsFile, "[limits]\nMaxFiles = x\n"),
      undo: () => fs.rmSync(settingsFile),
    },
    {
      what: "a missing temporary folder", function: "MakeTempFile",
      make: () => { fs.renameSync(server.tmp, away); fs.writeFileSync(server.tmp, "not a folder"); },
      undo: () => { fs.rmSync(server.tmp); fs.renameSync(away, server.tmp); },
    },
    {
      what: "a full temporary disk", function: "DecodeMultiPartFile",
      make: () => {
        mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=64k,mode=1777", "parcelgate",
                                      server.tmp]).status === 0;
        if (mounted) spawnSync("dd", ["if=/dev/zero", `of=${server.tmp}/filler`, "bs=4k"]);
        return mounted;
      },
      undo: () => { if (mounted) spawnSync("umount", [server.tmp]); },
    },
  ];
}

// A failure, not a refusal: the error page must reach the browser as the refusal page does, the
// program taking the rest of the body first. Sizes as a browser would send them: 6 bytes and
// 20 MiB.
async function errorPageAfterAFailure({ page, server, files }) {
  for (const file of [makeFile(files, "six.txt", "six b\n"),
                      makeLargeFile(files, "twenty.bin", 20 * MiB)]) {
    for (const failure of failures(server)) {
      const name = `${path.basename(file)}, ${failure.what}`;
      await page.goto(server.url);
      if (failure.make() === false) {
        console.log(`    (${name} skipped: this machine does not let us mount)`);
        continue;
      }
      try {
        await page.setInputFiles("input[type=file][name=filename]", file);
        const answer = page.waitForResponse((r) => r.request().method() === "POST",
                                            { timeout: 120000 });
        await page.click("input[type=submit]");
        equal(`${name}: status`, (await answer).status(), 200);
        await page.waitForLoadState("load");
        equal(`${name}: title`, await page.title(), "Error");
        const text = await page.innerText("body");
        check(text.includes(`Function:${failure.function}`), `${name}: not the error page: ${text}`);
      } finally {
        failure.undo();
      }
    }
  }
}

async function withinTheLimit({ page, server, files }) {
  fs.writeFileSync(path.join(server.site, "upload.ini"), "[limits]\nMaxRequestBytes = 10M\n");
  await page.goto(server.url);
  await page.setInputFiles("input[type=file][name=filename]",
                          makeFile(files, "small.txt", "within the limit\n"));
  const answer = page.waitForResponse((r) => r.request().method() === "POST");
  await page.click("input[type=submit]");
  const redirect = await (await answer).text();
  check(/^<html><head><META HTTP-EQUIV="REFRESH" CONTENT="0; URL=upload\.vbs\?file=%73%6D/.test(redirect),
        `not the redirect page: ${redirect}`);
  const kept = fs.readdirSync(server.site).filter((n) => n.endsWith(".dat"));
  check(kept.length === 1, `kept copies: ${kept}`);
  equal("kept copy", fs.readFileSync(path.join(server.site, kept[0]), "utf8"), "within the limit\n");
}

fs.mkdirSync(shots, { recursive: true });
await runSuite(
  { prefix: "parcelgate-limits-", rootMode: 0o755 },
  async ({ root, files, browser, results, stops }) => {
    // Apache's mod_cgid and nginx straight to the FastCGI responder both hand the body on as it
    // arrives.
    for (const [name, label] of [["apache-cgid", "apache mod_cgid"],
                                 ["nginx-fastcgi", "nginx (FastCGI)"]]) {
      const server = await launch(name, path.join(root, name));
      stops.push(server.stop);
      await runCases(results, browser, { server, files }, [
        [`${label}: a 200 MiB file over MaxRequestBytes shows the refusal page`, farOverTheLimit],
        [`${label}: a file within MaxRequestBytes is handed on`, withinTheLimit],
        [`${label}: an unusable settings file, a missing temporary folder and a full ` +
         "temporary disk show the error page for 6 B and 20 MiB",
         errorPageAfterAFailure],
      ]);
    }
  },
);
