// Headless Chromium with examples/upload.htm, already served as the form page at --url: the file
// --file is uploaded and the page must show the refusal with the scanner's finding, --reason.
// Ends with the "N passed, N failed" line of tests/browser/site.mjs's runSuite.
//
// Usage: node browser.mjs --url URL --file PATH --reason TEXT [--screenshot PNG]
import path from "node:path";
import { check, equal, runCases, runSuite } from "../browser/site.mjs";

function option(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

async function refusalShown({ page }) {
  const file = option("--file");
  await page.goto(option("--url"));
  await page.setInputFiles("#file", file);
  await page.click("#upload");
  await page.waitForSelector("#error", { state: "visible" });
  equal("error title", await page.textContent("#error-title"),
        "The server refused the upload (HTTP 403).");
  equal("error detail", await page.textContent("#error-detail"),
        `Upload refused\nThe file "${path.basename(file)}" was refused by the site's check.\n` +
        `Reason: ${option("--reason")}`);
  check(!(await page.isDisabled("#upload")), "the Upload button stays disabled");
  const shot = option("--screenshot");
  if (shot) await page.screenshot({ path: shot });
}

await runSuite({ prefix: "parcelgate-clamav-browser-" }, async ({ browser, results }) => {
  await runCases(results, browser, {}, [["the refusal's text is shown", refusalShown]]);
});
