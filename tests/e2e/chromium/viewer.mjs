// Headless Chromium as the viewer of one session. Speaks JSON lines: the test writes
// {"type":"ice-servers"|"offer"|"ice"|"report"|"close", …} to stdin; this writes {"type":"ready"|"answer"|
// "ice"|"report"|"error", …} to stdout. Diagnostics go to stderr.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromiumArguments } from './chromiumArguments.mjs';

const chromiumPath = process.env.KOVRA_CHROMIUM || '/usr/bin/chromium';
const here = dirname(fileURLToPath(import.meta.url));

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function fail(message) {
  send({ type: 'error', message });
  process.exitCode = 1;
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  fail(`playwright-core is not installed in ${here} (scripts/install-deps runs npm ci there): ${error.message}`);
  process.exit(1);
}
if (!existsSync(chromiumPath)) {
  fail(`${chromiumPath} is missing (Debian package chromium; scripts/install-deps installs it)`);
  process.exit(1);
}

const profile = mkdtempSync(join(tmpdir(), 'kovra-chromium-'));
let browser;
try {
  // A fresh profile per run; Playwright passes it as --user-data-dir.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArguments,
  });
} catch (error) {
  rmSync(profile, { recursive: true, force: true });
  fail(`cannot start ${chromiumPath}: ${error.message}`);
  process.exit(1);
}

const page = browser.pages()[0] ?? await browser.newPage();
page.on('console', (message) => process.stderr.write(`viewer console: ${message.text()}\n`));
page.on('pageerror', (error) => process.stderr.write(`viewer page error: ${error.message}\n`));
await page.exposeFunction('emit', (text) => process.stdout.write(text + '\n'));
await page.goto(pathToFileURL(join(here, 'viewer.html')).href);
send({ type: 'ready', browser: await page.evaluate(() => navigator.userAgent) });

let finished = false;
async function finish() {
  if (finished) return;
  finished = true;
  try { await page.evaluate(() => window.viewer.close()); } catch { /* the page may be gone */ }
  await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}

// What the rendezvous server handed out, for the next peer connection.
let iceServers = [];
const lines = createInterface({ input: process.stdin });
// One message at a time, in arrival order: candidates must not overtake the offer.
let chain = Promise.resolve();
lines.on('line', (line) => {
  chain = chain.then(async () => {
    if (finished || !line.trim()) return;
    let message;
    try { message = JSON.parse(line); } catch { fail(`not JSON: ${line}`); return; }
    try {
      switch (message.type) {
        case 'ice-servers':
          iceServers = message.iceServers;
          break;
        case 'offer':
          send({ type: 'answer', sdp: await page.evaluate(([sdp, servers]) => window.viewer.answer(sdp, servers), [message.sdp, iceServers]) });
          break;
        case 'ice':
          await page.evaluate(([c, mid, index]) => window.viewer.addCandidate(c, mid, index),
            [message.candidate, message.sdpMid ?? null, message.sdpMLineIndex ?? 0]);
          break;
        case 'report':
          send(await page.evaluate(() => window.viewer.report()));
          break;
        case 'close':
          await finish();
          process.exit(0);
          break;
        default:
          fail(`unknown message type ${message.type}`);
      }
    } catch (error) {
      fail(`${message.type}: ${error.message}`);
    }
  });
});
lines.on('close', () => { chain = chain.then(finish); });
