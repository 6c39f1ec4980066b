// The plain Merlin add-on's page in headless Chromium, on a model router (../harness.py serve):
// the package installed by its own installer beside another add-on, the page mounted as a user
// page with its tab in the bind-mounted menu, served by the model of the firmware's web server
// (platform/firmware.py: <% get_custom_settings(); %>, start_apply.htm replacing
// custom_settings.txt whole, rc running the service-event hook), the firmware's own scripts and
// style sheets as stand-ins (platform/www/).
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
// One pinned playwright-core for both add-ons' page tests (softcenter/tests/browser).
const { chromium } = createRequire(path.join(repo, 'softcenter/tests/browser/package.json'))('playwright-core');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-merlin-page-shots'));

let router;       // {url, root, model, page} of the model router
let server;
let work;
let context;
let page;
const scriptErrors = [];

function settingsFile() { return path.join(router.root, 'jffs/addons/custom_settings.txt'); }
function readSettings() { return fs.readFileSync(settingsFile(), 'utf8'); }
const OTHER = 'otheraddon_enable 1\notheraddon_server 10.0.0.5:53\notheraddon_version 2.1\n';

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-merlin-page-'));
  server = spawn('python3', [path.join(here, '../harness.py'), 'serve', work], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`the model router ended (${code})`)));
  });
  router = JSON.parse(line);
  context = await chromium.launchPersistentContext(path.join(work, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timezoneId: 'Asia/Shanghai',
    viewport: { width: 1200, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (err) => scriptErrors.push(err.message));
});

afterEach(() => {
  assert.deepEqual(scriptErrors.splice(0), [], 'the page threw');
});

after(async () => {
  await context?.close();
  if (server) {
    const ended = new Promise((resolve) => server.once('exit', resolve));
    server.stdin.end();
    await ended;
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function open() {
  await page.goto(`${router.url}/${router.page}`);
  await page.waitForFunction(() => document.getElementById('tabMenu').textContent !== '');
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

test('in the firmware\'s frame: its tab under Tools, the settings as stored, Apply saves them whole', async () => {
  fs.writeFileSync(settingsFile(), OTHER + 'tarnledger_enable 1\ntarnledger_label %E5%AE%A2%E5%8E%85%20%22A%22\n');
  await open();
  assert.equal(await page.locator('.tab_clicked').innerText(), 'TARN Ledger');
  assert.equal(await page.locator('.menu_clicked').innerText(), 'Tools');
  assert.equal(await page.locator('#tl_enable').isChecked(), true);
  assert.equal(await page.inputValue('#tl_label'), '客厅 "A"');
  assert.equal(await page.locator('#tl_beacon_off').isChecked(), true);
  assert.equal(await page.locator('#tl_listen').isDisabled(), true);
  await shot('merlin-settings');

  // Saved as the firmware wants it: the whole set posted back, ours changed, no blanks in values,
  // an empty value left out; then rc runs the service script, which answers.
  await page.fill('#tl_label', '书房 50% "B"');
  await page.check('#tl_beacon');
  await page.fill('#tl_listen', '');
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === 'Saved.', null,
    { timeout: 60000 });
  assert.equal(readSettings(), OTHER +
    'tarnledger_enable 1\ntarnledger_label %E4%B9%A6%E6%88%BF%2050%25%20%22B%22\ntarnledger_beacon 1\n');
  assert.match(fs.readFileSync(path.join(router.model, 'rc.log'), 'utf8'), /^service-event restart tarnledger -> 0$/m);

  // Read back as the web server hands it to the page.
  await open();
  assert.equal(await page.inputValue('#tl_label'), '书房 50% "B"');
  assert.equal(await page.locator('#tl_beacon').isChecked(), true);
});
