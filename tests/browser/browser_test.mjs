// Headless Chromium (Debian's chromium, driven by playwright-core) against the upload form that
// scripts/serve.sh serves with lighttpd on loopback, then the program as a FastCGI responder
// under nginx and lighttpd: the default form page, then the example
// form page of examples/ with its progress bar, drag and drop, error message and the text of a
// refusal (a limit, a name that Extensions refuses, the site's check). Each upload must reach
// the demo companion with its name, key and size, and leave a kept copy that holds the uploaded
// bytes; a refused one leaves nothing.
//
// Usage: node browser_test.mjs [--program build/parcelgate] [--screenshots DIR]
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  check, equal, expectCompanion, makeFile, refusingCheck, runCases, runSuite, serveAs, shots,
  ways,
} from "./site.mjs";

async function defaultFormPage({ page, site, url, files }) {
  const content = randomBytes(200000);
  const file = makeFile(files, "quarterly report.bin", content);
  await page.goto(url);
  equal("title", await page.title(), "Parcelgate");
  await page.setInputFiles("input[type=file][name=filename]", file);
  await page.screenshot({ path: path.join(shots, "form-page.png") });
  await page.click("input[type=submit]");
  await expectCompanion(page, site, "quarterly report.bin", content);
  await page.screenshot({ path: path.join(shots, "companion-page.png") });
}

async function exampleProgress({ page, site, url, files }) {
  const content = randomBytes(24 << 20);
  const name = "résumé été.bin";
  const file = makeFile(files, name, content);
  const seen = [];
  await page.exposeFunction("reportProgress", (value) => seen.push(value));
  await page.goto(url);
  await page.evaluate(() => {
    const bar = document.getElementById("progress");
    new MutationObserver(() => window.reportProgress(bar.value)).observe(bar, {
      attributes: true,
    });
  });
  // A slower upload, so that the bar moves through visible steps.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 << 20,
  });
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await page.waitForFunction(() => {
    const bar = document.getElementById("progress");
    return bar && bar.value >= 30 && bar.value <= 70;
  });
  await page.screenshot({ path: path.join(shots, "example-form-progress.png") });
  await expectCompanion(page, site, name, content);
  await cdp.detach().catch(() => {});
  check(seen.some((v) => v > 0 && v < 100), `no progress between 0 and 100: ${seen}`);
  check(seen.includes(100), `progress never reached 100: ${seen}`);
}

async function exampleDrop({ page, site, url }) {
  await page.goto(url);
  const dropped = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["dropped bytes\r\n"], "dropped file.txt", { type: "text/plain" }));
    return transfer;
  });
  await page.dispatchEvent("#drop", "drop", { dataTransfer: dropped });
  await expectCompanion(page, site, "dropped file.txt", Buffer.from("dropped bytes\r\n"));
}

// With its temporary directory made unusable (a plain file in its place), the program answers
// with its error page, and the example page shows it as a failure.
async function exampleError({ page, site, url, files }) {
  const tmp = path.join(site, "tmp");
  fs.renameSync(tmp, `${tmp}.away`);
  fs.writeFileSync(tmp, "");
  try {
    const before = fs.readdirSync(path.join(site, "www")).filter((n) => n.endsWith(".dat"));
    await page.goto(url);
    await page.setInputFiles("#file", makeFile(files, "doomed.txt", "not to be kept\n"));
    await page.click("#upload");
    await page.waitForSelector("#error", { state: "visible" });
    equal("error title", await page.textContent("#error-title"),
          "The server could not take the file.");
    const detail = await page.textContent("#error-detail");
    equal("error detail", detail,
          "A server error has occurred.\nFunction:MakeTempFile\nError info:\n" +
          "Function: MakeTempFile\nError: 76 - Path not found");
    check(!(await page.isDisabled("#upload")), "the Upload button stays disabled");
    equal("page", new URL(page.url()).pathname, "/upload.cgi");
    await page.screenshot({ path: path.join(shots, "example-form-error.png") });
    const after = fs.readdirSync(path.join(site, "www")).filter((n) => n.endsWith(".dat"));
    equal("kept copies", after.length, before.length);
  } finally {
    fs.rmSync(tmp);
    fs.renameSync(`${tmp}.away`, tmp);
  }
}

// The settings that refuse an upload, what is sent, and the text that the refusal page gives.
const refusals = [
  {
    what: "a limit", status: 413, name: "four k.bin", content: randomBytes(4096),
    settings: () => "[limits]\nMaxRequestBytes = 1K\n",
    text: "Upload refused\nThe upload is larger than this site accepts.\n" +
          "Limit: MaxRequestBytes = 1024 bytes (1 KiB) per request.",
  },
  {
    what: "a name that Extensions refuses", status: 415, name: "setup.exe",
    content: Buffer.from("MZ not a picture\r\n"),
    settings: () => "[accept]\nExtensions = png\n",
    text: 'Upload refused\nThe file "setup.exe" is not of a kind this site accepts ' +
          '(the name has the extension "exe").\nRule: Extensions = png',
  },
  {
    what: "the site's check", status: 403, name: "eicar.com.txt",
    content: Buffer.from("a test signature\n"),
    settings: (files) => `[check]\nCommand = ${refusingCheck(files)}\n`,
    shot: "example-form-refused.png",
    text: 'Upload refused\nThe file "eicar.com.txt" was refused by the site\'s check.\n' +
          "Reason: stream: Test-Signature FOUND",
  },
];

// A refusal of the settings file: the page shows the refusal page's own text, which names what
// was refused and the rule, not only the status line, and nothing is kept.
async function exampleRefusal({ page, site, url, files }, refusal) {
  const www = path.join(site, "www");
  const settings = path.join(www, "upload.ini");
  const keptCopies = () => fs.readdirSync(www).filter((n) => n.endsWith(".dat")).length;
  fs.writeFileSync(settings, refusal.settings(files));
  try {
    const before = keptCopies();
    await page.goto(url);
    await page.setInputFiles("#file", makeFile(files, refusal.name, refusal.content));
    await page.click("#upload");
    await page.waitForSelector("#error", { state: "visible" });
    equal("error title", await page.textContent("#error-title"),
          `The server refused the upload (HTTP ${refusal.status}).`);
    equal("error detail", await page.textContent("#error-detail"), refusal.text);
    check(!(await page.isDisabled("#upload")), "the Upload button stays disabled");
    if (refusal.shot) await page.screenshot({ path: path.join(shots, refusal.shot) });
    equal("kept copies", keptCopies(), before);
    equal("temporary files", fs.readdirSync(path.join(site, "tmp")).join(), "");
  } finally {
    fs.rmSync(settings);
  }
}

await runSuite({ prefix: "parcelgate-browser-", shots }, async ({ root, files, browser, results, stops }) => {
  for (const way of ways) {
    const plain = { site: path.join(root, way, "plain"), files };
    const plainServed = await serveAs(way, plain.site);
    stops.push(plainServed.stop);
    await runCases(results, browser, { ...plain, url: plainServed.url }, [
      [`${way}: default form page: upload reaches the companion`, defaultFormPage],
    ]);
    const example = { site: path.join(root, way, "example"), files };
    const exampleServed = await serveAs(way, example.site, "examples/upload.htm");
    stops.push(exampleServed.stop);
    await runCases(results, browser, { ...example, url: exampleServed.url }, [
      [`${way}: example form page: progress bar, then the companion`, exampleProgress],
      [`${way}: example form page: a dropped file is uploaded`, exampleDrop],
      [`${way}: example form page: an error page is shown as a failure`, exampleError],
      ...refusals.map((refusal) => [
        `${way}: example form page: a refusal by ${refusal.what} (${refusal.status}) shows the ` +
        "text of the refusal page",
        (context) => exampleRefusal(context, refusal),
      ]),
    ]);
  }
});
