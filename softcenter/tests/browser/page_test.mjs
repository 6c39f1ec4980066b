// The add-on's status page in headless Chromium, served by a small stand-in for the router's web
// server: the page itself with its template tags filled in, /res/ files, the public status copy
// under /_temp/, and SoftCenter's /_api/ (dbus reads, and script calls that store their fields).
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const addon = path.resolve(here, '../../tarn_ledger');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-page-shots'));
const ADDRESS = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
const MINUTE = 60000;

// What the router holds; each scenario sets it.
let router;
function freshRouter(overrides = {}) {
  return { lang: 'CN', dbus: {}, service: 'disabled', status: null, posts: [], ...overrides };
}

function statusFile(fields) {
  return {
    module: 'tarn_ledger', version: '1.0.0', address: ADDRESS, registered: true, seq: 42,
    lastHeartbeatMs: Date.now() - 3 * MINUTE, lastOK: true, lastHTTP: 200, lastError: '',
    beacon: 'off', api: 'https://ledger.tarn.network/agent-ledger/api', ...fields,
  };
}

function serve(req, res) {
  const url = new URL(req.url, 'http://router');
  const send = (code, type, body) => {
    res.writeHead(code, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  };
  const json = (value) => send(200, 'application/json', JSON.stringify(value));
  if (req.method === 'GET' && url.pathname === '/Module_tarn_ledger.asp') {
    const page = fs.readFileSync(path.join(addon, 'webs/Module_tarn_ledger.asp'), 'utf8')
      .replaceAll('<% nvram_get("preferred_lang"); %>', router.lang)
      .replaceAll('<% nvram_get("lan_ipaddr"); %>', '192.168.50.1');
    return send(200, 'text/html; charset=utf-8', page);
  }
  if (req.method === 'GET' && url.pathname.startsWith('/res/')) {
    const file = path.join(addon, 'res', path.basename(url.pathname));
    if (!fs.existsSync(file)) return send(404, 'text/plain', 'not found');
    return send(200, file.endsWith('.js') ? 'text/javascript' : 'image/png', fs.readFileSync(file));
  }
  if (req.method === 'GET' && url.pathname === '/_temp/tarn_ledger_status.json') {
    if (!router.status) return send(404, 'text/plain', 'not found');
    return send(200, 'application/json', JSON.stringify(router.status, null, 2) + '\n');
  }
  if (req.method === 'GET' && url.pathname.startsWith('/_api/')) {
    const prefix = url.pathname.slice('/_api/'.length);
    const keys = Object.fromEntries(Object.entries(router.dbus).filter(([k]) => k.startsWith(prefix)));
    return json({ result: [keys] });
  }
  if (req.method === 'POST' && url.pathname === '/_api/') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const call = JSON.parse(body);
      router.posts.push(call);
      Object.assign(router.dbus, call.fields);
      const action = call.params[0];
      json({ result: action === 'status' ? router.service : call.id });
    });
    return undefined;
  }
  return send(404, 'text/plain', 'not found');
}

let server;
let base;
let context;
let page;
let userData;
const scriptErrors = [];

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  userData = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-chromium-'));
  context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timezoneId: 'Asia/Shanghai',
    viewport: { width: 1100, height: 860 },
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
  await new Promise((resolve) => server?.close(resolve));
  if (userData) fs.rmSync(userData, { recursive: true, force: true });
});

async function open(state) {
  router = state;
  await page.goto(`${base}/Module_tarn_ledger.asp`);
  await page.waitForFunction(() => document.getElementById('tl_service').textContent !== '…');
}

const text = (id) => page.locator(`#${id}`).innerText();

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// The local time the page should show, in the browser's time zone (UTC+8, no summer time).
function shanghai(ms) {
  const d = new Date(ms + 8 * 3600 * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ` +
    `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
}

test('fresh install: disabled, nothing published yet, then the first status arrives', async () => {
  await open(freshRouter());
  assert.match(await text('tl_notice'), /代理未启用/);
  assert.equal(await text('tl_service'), '未启用');
  assert.equal(await text('tl_address'), '—');
  assert.equal(await page.locator('#tl_copy').isDisabled(), true);
  assert.equal(await text('tl_registered'), '未登记');
  assert.equal(await text('tl_heartbeat'), '尚未发送心跳');
  assert.equal(await text('tl_label_shown'), 'AX86U 常开节点（默认标签）');
  assert.equal(await page.locator('#tl_enable').isChecked(), false);
  assert.equal(await page.locator('#tl_once').isDisabled(), true);
  assert.equal(await page.locator('#tl_listen').getAttribute('placeholder'), '192.168.50.1:8765');
  await shot('fresh-install');

  // Enabled from elsewhere: the page picks up the service state and the status by polling.
  router.dbus.tarn_ledger_enable = '1';
  router.service = `running ${ADDRESS}`;
  await page.waitForFunction(() => /等待首次心跳/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
  assert.equal(await text('tl_address'), ADDRESS);
  router.status = statusFile({});
  await page.waitForFunction(() => /运行正常/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
});

test('registered and healthy; Save and "send heartbeat now" send the settings as typed', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  await open(freshRouter({
    dbus: { tarn_ledger_enable: '1', tarn_ledger_label: '客厅路由器', tarn_ledger_beacon: '1', tarn_ledger_listen: '' },
    service: `running ${ADDRESS}`,
    status: statusFile({ lastHeartbeatMs: beat, beacon: '192.168.50.1:8765' }),
  }));
  assert.equal(await text('tl_notice'), '运行正常，账本已收到心跳。');
  assert.equal(await text('tl_service'), '运行中');
  assert.equal(await text('tl_address'), ADDRESS);
  assert.equal(await text('tl_registered'), '已登记');
  assert.equal(await text('tl_label_shown'), '客厅路由器');
  assert.equal(await text('tl_heartbeat'), `${shanghai(beat)}（3 分钟前）`);
  assert.equal(await text('tl_http'), '200');
  assert.equal(await text('tl_error'), '无');
  assert.equal(await text('tl_seq'), '42');
  assert.equal(await text('tl_beacon_shown'), '192.168.50.1:8765');
  assert.equal(await text('tl_version'), 'v1.0.0');
  assert.equal(await page.locator('#tl_beacon').isChecked(), true);
  await shot('registered-healthy');

  await page.locator('#tl_copy').click();
  await page.waitForFunction(() => /已复制/.test(document.getElementById('tl_copied').textContent));

  // A beacon address that is not <LAN IPv4>:8765 is refused before anything is sent.
  await page.fill('#tl_listen', '192.168.50.1:80');
  router.posts = [];
  await page.click('#tl_save');
  assert.match(await text('tl_message'), /端口 8765/);
  assert.equal(router.posts.filter((p) => p.params[0] === 'restart').length, 0);

  const label = '书房 "A" $(touch /tmp/x) \'b\'';
  await page.fill('#tl_label', label);
  await page.fill('#tl_listen', ' 192.168.1.1:8765 ');
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const saves = router.posts.filter((p) => p.params[0] === 'restart');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].method, 'tarn_ledger_config.sh');
  assert.deepEqual(saves[0].fields, {
    tarn_ledger_enable: '1', tarn_ledger_label: label, tarn_ledger_beacon: '1', tarn_ledger_listen: '192.168.1.1:8765',
  });
  assert.equal(await text('tl_label_shown'), '书房 A (touch /tmp/x) b');

  await page.locator('#tl_beacon').evaluate((box) => { box.click(); });
  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const last = router.posts.filter((p) => p.params[0] === 'restart').at(-1);
  assert.deepEqual(last.fields, {
    tarn_ledger_enable: '0', tarn_ledger_label: label, tarn_ledger_beacon: '0', tarn_ledger_listen: '192.168.1.1:8765',
  });
  assert.equal(await page.locator('#tl_once').isDisabled(), true);

  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await page.waitForFunction(() => !document.getElementById('tl_once').disabled);
  await page.click('#tl_once');
  await page.waitForFunction(() => /已请求发送心跳/.test(document.getElementById('tl_message').textContent));
  const once = router.posts.filter((p) => p.params[0] === 'once');
  assert.equal(once.length, 1);
  assert.deepEqual(once[0].fields, {});
});

test('ledger unreachable: never reached the ledger, the error shown as text', async () => {
  const error = 'register 网络失败 Post "https://ledger.tarn.network/agent-ledger/api/register": ' +
    'dial tcp: lookup ledger.tarn.network: no such host <img src=x onerror="document.title=1">';
  await open(freshRouter({
    dbus: { tarn_ledger_enable: '1' },
    service: `running ${ADDRESS}`,
    status: statusFile({ registered: false, seq: 3, lastHeartbeatMs: 0, lastOK: false, lastHTTP: 0, lastError: error }),
  }));
  assert.equal(await text('tl_notice'), `代理还没有连上过账本：${error}`);
  assert.equal(await text('tl_registered'), '未登记');
  assert.equal(await text('tl_heartbeat'), '尚未发送心跳');
  assert.equal(await text('tl_http'), '0（没有应答）');
  assert.equal(await text('tl_error'), error);
  assert.equal(await text('tl_seq'), '3');
  assert.equal(await text('tl_beacon_shown'), '关闭');
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#tl_notice').getAttribute('class'), 'tl-notice-bad');
  await shot('ledger-unreachable');
});

test('agent stopped: says so plainly, the last known status stays visible', async () => {
  const beat = Date.now() - 185 * MINUTE;
  await open(freshRouter({
    dbus: { tarn_ledger_enable: '1', tarn_ledger_label: '客厅路由器' },
    service: `stopped ${ADDRESS}`,
    status: statusFile({ lastHeartbeatMs: beat, seq: 57 }),
  }));
  assert.match(await text('tl_notice'), /代理没有在运行/);
  assert.equal(await page.locator('#tl_notice').getAttribute('class'), 'tl-notice-bad');
  assert.equal(await text('tl_service'), '未运行');
  assert.equal(await text('tl_heartbeat'), `${shanghai(beat)}（3 小时前）`);
  assert.equal(await text('tl_seq'), '57');
  await shot('agent-stopped');
});

test('English firmware: English labels', async () => {
  await open(freshRouter({
    lang: 'EN',
    dbus: { tarn_ledger_enable: '1' },
    service: `running ${ADDRESS}`,
    status: statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
  }));
  assert.equal(await text('tl_notice'), 'The last heartbeat failed: http 502');
  assert.equal(await text('tl_service'), 'Running');
  assert.equal(await page.locator('#tl_save').inputValue(), 'Save');
  assert.equal(await page.locator('#tl_once').inputValue(), 'Send heartbeat now');
  assert.match(await text('tl_heartbeat'), /\(3 minutes ago\)$/);
  assert.equal(await page.title(), 'Software Center - TARN Ledger Agent');
  await shot('english');
});
