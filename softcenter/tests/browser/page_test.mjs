// The add-on's page in headless Chromium, served by a small stand-in for the router's web server:
// the page with its template tags filled in, /res/ files, a stand-in of the firmware's state.js
// (show_menu and its tab arrays), the files the service script writes under /_temp/ (the agent's
// status copy, the cycle record, the log, a backup being served), and SoftCenter's /_api/ (dbus
// reads by prefix, and script calls that store their fields).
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
const addon = path.resolve(here, '../../tarnledger');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-page-shots'));
const ADDRESS = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
const OTHER = '0xAbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1';
const MINUTE = 60000;
const API = 'https://ledger.tarn.network/agent-ledger/api';

// What the router holds; each scenario sets it.
let router;
function freshRouter(overrides = {}) {
  return {
    lang: 'CN', skin: '', dbus: { softcenter_module_tarnledger_version: '1.0.0' }, service: 'disabled',
    status: null, cycle: null, log: '', posts: [], served: {}, restoreAnswers: [], apiDown: false, ...overrides,
  };
}

function statusFile(fields) {
  return {
    module: 'tarn_ledger', version: '1.0.0', address: ADDRESS, registered: true, seq: 42,
    lastHeartbeatMs: Date.now() - 3 * MINUTE, lastOK: true, lastHTTP: 200, lastError: '',
    beacon: 'off', api: API, ...fields,
  };
}

function cycleFile(fields) {
  const last = Date.now() - 3 * MINUTE;
  return {
    module: 'tarnledger', clock: 'ok', startedMs: last - 60 * MINUTE, lastOkMs: last, lastAttemptMs: last,
    lastAttemptType: 'heartbeat', lastAttemptHttp: 200, lastAttemptOk: true, lastAttemptText: '',
    nextMs: last + 5 * MINUTE, ...fields,
  };
}

const STATE_JS = `
var tabtitle = [['', 'Software Center']], tablink = [['', 'Module_Softcenter.asp']];
window.menuCalls = [];
function show_menu(hook) { window.menuCalls.push(hook); if (typeof hook === 'function') hook('', ''); }`;

function serve(req, res) {
  const url = new URL(req.url, 'http://router');
  const send = (code, type, body) => {
    res.writeHead(code, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  };
  const json = (value) => send(200, 'application/json', JSON.stringify(value));
  const notFound = () => send(404, 'text/plain', 'not found');
  if (req.method === 'GET' && url.pathname === '/Module_tarnledger.asp') {
    const page = fs.readFileSync(path.join(addon, 'webs/Module_tarnledger.asp'), 'utf8')
      .replaceAll('<% nvram_get("preferred_lang"); %>', router.lang)
      .replaceAll('<% nvram_get("lan_ipaddr"); %>', '192.168.50.1')
      .replaceAll('<% nvram_get("sc_skin"); %>', router.skin);
    return send(200, 'text/html; charset=utf-8', page);
  }
  if (req.method === 'GET' && url.pathname === '/state.js') return send(200, 'text/javascript', STATE_JS);
  if (req.method === 'GET' && url.pathname.startsWith('/res/')) {
    const file = path.join(addon, 'res', path.basename(url.pathname));
    if (!fs.existsSync(file)) return notFound();
    const type = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }[path.extname(file)];
    return send(200, type, fs.readFileSync(file));
  }
  if (req.method === 'GET' && url.pathname.startsWith('/_temp/')) {
    const name = url.pathname.slice('/_temp/'.length);
    if (name === 'tarnledger_status.json') return router.status ? json(router.status) : notFound();
    if (name === 'tarnledger_cycle.json') return router.cycle ? json(router.cycle) : notFound();
    if (name === 'tarnledger_log.txt') return router.log ? send(200, 'text/plain; charset=utf-8', router.log) : notFound();
    if (router.served[name]) return send(200, 'application/gzip', router.served[name]);
    return notFound();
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
      if (router.apiDown) return send(500, 'text/plain', 'down');
      const call = JSON.parse(body);
      router.posts.push(call);
      Object.assign(router.dbus, call.fields);
      const [action, arg] = call.params;
      if (action === 'status') return json({ result: router.service });
      if (action === 'backup' && router.backupAnswer) return json({ result: router.backupAnswer });
      if (action === 'backup') {
        const name = 'tarnledger_backup_0123456789abcdef.tar.gz';
        router.served[name] = Buffer.from('stand-in archive');
        router.dbus.tarnledger_backup_ms = String(router.backupTaken);
        return json({ result: `ok ${name} ${router.backupTaken}` });
      }
      if (action === 'backup_done') {
        delete router.served[arg];
        return json({ result: call.id });
      }
      if (action === 'restore') {
        const answer = router.restoreAnswers.shift() || 'error';
        if (answer.startsWith('restored ')) router.dbus.tarnledger_restored_ms = answer.split(' ')[2];
        return json({ result: answer });
      }
      return json({ result: call.id });
    });
    return undefined;
  }
  return notFound();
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
    acceptDownloads: true,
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
  await page.goto(`${base}/Module_tarnledger.asp`);
  await page.waitForFunction(() => document.getElementById('tl_service').textContent !== '…');
}

const text = (id) => page.locator(`#${id}`).innerText();
const bodyText = () => page.locator('body').innerText();
// What the page says, without the raw log lines (which repeat the agent's output by nature).
const pageText = () => page.evaluate(() => {
  const copy = document.body.cloneNode(true);
  copy.querySelector('#tl_log').remove();
  document.body.appendChild(copy);
  copy.style.position = 'absolute';
  const shown = copy.innerText;
  copy.remove();
  return shown;
});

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

function occurrences(haystack, needle) {
  return haystack.split(needle).length - 1;
}

const LOG = [
  '2026/05/20 14:03:07 tarnledger: agent started (supervisor 2345)',
  '2026/05/20 14:03:07 tarn_ledger 1.0.0 start',
  '2026/05/20 14:03:08 register http=200 seq=1',
  '2026/05/20 14:03:08 heartbeat http=200 seq=2',
  '2026/05/20 14:08:08 heartbeat http=200 seq=3',
].join('\n') + '\n';

test('fresh install: disabled, the version from dbus, the menu and the way back', async () => {
  await open(freshRouter());
  assert.match(await text('tl_notice'), /代理未启用/);
  assert.equal(await text('tl_service'), '未启用');
  assert.equal(await text('tl_address'), '—');
  assert.equal(await page.locator('#tl_copy').isDisabled(), true);
  assert.equal(await page.locator('#tl_backup').isDisabled(), true, 'no identity to back up yet');
  assert.equal(await text('tl_registered'), '未登记');
  assert.equal(await text('tl_last_ok'), '还没有');
  assert.equal(await text('tl_last_attempt'), '还没有');
  assert.equal(await text('tl_next_attempt'), '未安排（代理没有运行）');
  assert.equal(await text('tl_version'), 'v1.0.0', 'the installed version before any cycle');
  assert.equal(await page.locator('#tl_enable').isChecked(), false);
  assert.equal(await page.locator('#tl_once').isDisabled(), true);
  assert.equal(await page.locator('#tl_listen').getAttribute('placeholder'), '192.168.50.1:8765');
  assert.equal(await page.locator('#tl_back').getAttribute('href'), '/Module_Softcenter.asp');
  assert.equal(await page.evaluate(() => window.menuCalls.length === 1 && window.menuCalls[0] === menu_hook), true);
  assert.deepEqual(await page.evaluate(() => [tabtitle[0], tablink[0]]),
    [['', 'Software Center', 'TARN'], ['', 'Module_Softcenter.asp', 'Module_tarnledger.asp']]);
  assert.equal(await page.evaluate(() => document.body.className), 'tl-skin-asuswrt');
  await shot('fresh-install');

  // Enabled from elsewhere: the page picks up the service state and the status by polling.
  router.dbus.tarnledger_enable = '1';
  router.service = `clock ${ADDRESS}`;
  await page.waitForFunction(() => /等待路由器时钟/.test(document.getElementById('tl_service').textContent),
    null, { timeout: 12000 });
  assert.match(await text('tl_notice'), /正在等待路由器时钟校准/);
  assert.equal(await text('tl_next_attempt'), '路由器时钟校准后（最多 2 分钟）');
  assert.equal(await text('tl_address'), ADDRESS);
  await shot('waiting-for-clock');

  router.service = `running ${ADDRESS}`;
  router.cycle = cycleFile({ lastOkMs: 0, lastAttemptMs: 0, lastAttemptType: '', lastAttemptHttp: 0, lastAttemptOk: false, nextMs: Date.now() });
  await page.waitForFunction(() => /正在进行首次尝试/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
  await shot('starting');
  router.status = statusFile({});
  router.cycle = cycleFile({});
  router.log = LOG;
  await page.waitForFunction(() => /运行正常/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
});

test('registered and healthy: times, log tail; Save and "send heartbeat now" send the settings', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器',
      tarnledger_beacon: '1', tarnledger_listen: '' },
    service: `running ${ADDRESS}`,
    status: statusFile({ lastHeartbeatMs: beat, beacon: '192.168.50.1:8765' }),
    cycle: cycleFile({ lastOkMs: beat, lastAttemptMs: beat, nextMs: beat + 5 * MINUTE }),
    log: LOG,
  }));
  assert.equal(await text('tl_notice'), '运行正常，账本接受了上次心跳。');
  assert.equal(await text('tl_service'), '运行中');
  assert.equal(await text('tl_address'), ADDRESS);
  assert.equal(await text('tl_registered'), '已登记，标签：客厅路由器');
  assert.equal(await text('tl_last_ok'), `${shanghai(beat)}（3 分钟前）`);
  assert.equal(await text('tl_last_attempt'), `${shanghai(beat)}（3 分钟前）：已接受（HTTP 200）`);
  assert.equal(await text('tl_next_attempt'), `${shanghai(beat + 5 * MINUTE)}（2 分钟后）`);
  assert.equal(await text('tl_seq'), '42');
  assert.equal(await text('tl_beacon_shown'), '192.168.50.1:8765');
  assert.equal(await page.locator('#tl_beacon').isChecked(), true);
  assert.equal(await text('tl_log'), LOG.trimEnd());
  await shot('registered-healthy');

  await page.locator('#tl_copy').click();
  await page.waitForFunction(() => /已复制/.test(document.getElementById('tl_copied').textContent));

  // A beacon address that is not <LAN IPv4>:8765 is refused before anything is sent.
  await page.fill('#tl_listen', '192.168.50.1:80');
  router.posts = [];
  await page.click('#tl_save');
  assert.match(await text('tl_message'), /端口 8765/);
  assert.equal(router.posts.filter((p) => p.params[0] === 'restart').length, 0);

  // The label is stored as the agent will keep it: no quoting characters reach dbus.
  await page.fill('#tl_label', '书房 "A" $(touch /tmp/x) \'b\' `c`');
  await page.fill('#tl_listen', ' 192.168.1.1:8765 ');
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const saves = router.posts.filter((p) => p.params[0] === 'restart');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].method, 'tarnledger_config.sh');
  assert.deepEqual(saves[0].fields, {
    tarnledger_enable: '1', tarnledger_label: '书房 A (touch /tmp/x) b c', tarnledger_beacon: '1',
    tarnledger_listen: '192.168.1.1:8765',
  });
  assert.equal(await text('tl_registered'), '已登记，标签：书房 A (touch /tmp/x) b c');

  await page.locator('#tl_beacon').evaluate((box) => { box.click(); });
  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const last = router.posts.filter((p) => p.params[0] === 'restart').at(-1);
  assert.deepEqual(last.fields, {
    tarnledger_enable: '0', tarnledger_label: '书房 A (touch /tmp/x) b c', tarnledger_beacon: '0',
    tarnledger_listen: '192.168.1.1:8765',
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

// Each failure class: its name in the headline, its hint, and the agent's own text exactly once.
const FAILURES = [
  {
    name: 'network', http: 0, everOk: false,
    error: 'register 网络失败 Post "https://ledger.tarn.network/agent-ledger/api/register": Could not resolve host: ledger.tarn.network <img src=x onerror="document.title=1">',
    title: '代理还没有连上过账本：网络、DNS 或代理。', hint: /WAN 连接.*DNS.*HTTPS_PROXY/,
  },
  {
    name: 'tls', http: 0, everOk: true,
    error: 'heartbeat 网络失败 Post "https://ledger.tarn.network/agent-ledger/api/heartbeat": SSL certificate problem: certificate is not yet valid',
    title: '上次尝试失败：安全连接（TLS）。', hint: /路由器的时钟.*CA 证书包/,
  },
  {
    name: 'signature', http: 401, everOk: true, error: '签名被拒绝', fixed: true,
    title: '上次尝试失败：签名被拒绝。', hint: /从备份恢复身份/,
  },
  {
    name: 'not-on-ledger', http: 404, everOk: true, error: '账本上还没有这个代理', fixed: true,
    title: '上次尝试失败：账本上没有这个代理。', hint: /下次尝试时重新登记/,
  },
  {
    name: 'sequence-refused', http: 400, everOk: true, error: '{"ok":false,"error":"seq 3 is not above 5120"}',
    title: '上次尝试失败：序号被拒绝。', hint: /停止旧代理、备份、在这里恢复/,
  },
  {
    name: 'ledger-error', http: 502, everOk: true, error: 'http 502',
    title: '上次尝试失败：账本返回错误。', hint: /每 5 分钟会再试一次/,
  },
  {
    name: 'agent-error', http: 0, everOk: true, type: 'cycle', error: 'keystore: open "/jffs/tarn_ledger/key.json": No such file or directory',
    title: '上次尝试失败：路由器上的代理出错。', hint: /密钥缺失或无法读取/,
  },
  {
    name: 'signer-mismatch', http: 0, everOk: true, error: 'heartbeat 网络失败 signer mismatch',
    title: '上次尝试失败：路由器上的代理出错。', hint: /密钥缺失或无法读取/,
  },
];

for (const f of FAILURES) {
  test(`failure "${f.name}": class, hint and the agent's text once`, async () => {
    const attempt = Date.now() - 2 * MINUTE;
    const good = Date.now() - 4 * 60 * MINUTE;
    await open(freshRouter({
      dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
      service: `running ${ADDRESS}`,
      status: statusFile({
        registered: f.everOk, seq: 17, lastHeartbeatMs: f.everOk ? attempt - 5 * MINUTE : 0, lastOK: false,
        lastHTTP: f.http, lastError: f.type === 'cycle' ? 'http 502' : f.error,
      }),
      cycle: cycleFile({
        lastOkMs: f.everOk ? good : 0, lastAttemptMs: attempt, lastAttemptType: f.type || 'heartbeat',
        lastAttemptHttp: f.http, lastAttemptOk: false, lastAttemptText: f.error, nextMs: attempt + 5 * MINUTE,
      }),
      log: `2026/05/20 14:03:08 ${f.type === 'cycle' ? 'cycle' : `heartbeat http=${f.http}`} ${f.error}\n`,
    }));
    assert.equal(await text('tl_notice_title'), f.title);
    assert.match(await text('tl_notice_hint'), f.hint);
    if (f.fixed) {
      // The agent's fixed text says what the class says: not repeated in the notice.
      assert.equal(await text('tl_notice_agent'), '');
    } else {
      assert.equal(await text('tl_notice_agent'), `代理的原话：${f.error}`);
      assert.equal(occurrences(await pageText(), f.error), 1, 'the agent\'s text is shown once');
      assert.equal(occurrences(await text('tl_log'), f.error), 1, 'and in the log as it came');
    }
    assert.equal(await page.locator('img').count(), 0);
    const className = f.everOk && f.type !== 'cycle' && f.name !== 'signer-mismatch' ? 'tl-notice-warn' : 'tl-notice-bad';
    assert.equal(await page.locator('#tl_notice').getAttribute('class'), className);
    assert.match(await text('tl_last_attempt'), new RegExp(`^${shanghai(attempt)}（2 分钟前）：失败，`));
    if (f.http) assert.match(await text('tl_last_attempt'), new RegExp(`（HTTP ${f.http}）$`));
    else assert.doesNotMatch(await text('tl_last_attempt'), /HTTP/);
    // While attempts fail, the page never pretends that no heartbeat was tried.
    assert.equal(await text('tl_last_ok'), f.everOk ? `${shanghai(good)}（4 小时前）` : '还没有');
    assert.doesNotMatch(await bodyText(), /尚未发送心跳|等待首次心跳/);
    await shot(`failure-${f.name}`);
  });
}

test('agent stopped: says so plainly, the last known status stays visible', async () => {
  const beat = Date.now() - 185 * MINUTE;
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器' },
    service: `stopped ${ADDRESS}`,
    status: statusFile({ lastHeartbeatMs: beat, seq: 57 }),
    cycle: cycleFile({ lastOkMs: beat, lastAttemptMs: beat, nextMs: 0 }),
    log: LOG + '2026/05/20 17:08:08 stop\n2026/05/20 17:08:08 tarnledger: agent stopped\n',
  }));
  assert.match(await text('tl_notice'), /代理没有在运行/);
  assert.equal(await page.locator('#tl_notice').getAttribute('class'), 'tl-notice-bad');
  assert.equal(await text('tl_service'), '未运行');
  assert.equal(await text('tl_last_ok'), `${shanghai(beat)}（3 小时前）`);
  assert.equal(await text('tl_next_attempt'), '未安排（代理没有运行）');
  assert.equal(await text('tl_seq'), '57');
  assert.match(await text('tl_log'), /agent stopped$/);
  await shot('agent-stopped');
});

test('router not answering: says so instead of guessing', async () => {
  await open(freshRouter({ apiDown: true, dbus: { tarnledger_enable: '1' } }));
  assert.equal(await text('tl_notice'), '读不到代理的状态：路由器没有应答。');
  assert.equal(await text('tl_service'), '无法获取');
  await shot('router-unreachable');
});

test('clock not set at start: said beside an otherwise healthy state', async () => {
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: `running ${ADDRESS}`, status: statusFile({}), cycle: cycleFile({ clock: 'late' }),
  }));
  assert.equal(await text('tl_notice_title'), '运行正常，账本接受了上次心跳。');
  assert.match(await text('tl_notice_hint'), /路由器时钟还没有校准/);
});

test('back up identity: downloaded once with a warning, then removed from the router', async () => {
  const taken = Date.UTC(2026, 4, 20, 6, 3, 0);
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: `running ${ADDRESS}`, status: statusFile({}), cycle: cycleFile({}), backupTaken: taken,
  }));
  assert.match(await text('tl_identity_table'), /拿到这个文件的人就能以这台路由器的身份签名/);
  const download = page.waitForEvent('download');
  await page.click('#tl_backup');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'tarnledger-backup-0x5aAeb605-20260520-1403.tar.gz');
  assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'stand-in archive');
  await page.waitForFunction(() => /已下载/.test(document.getElementById('tl_identity_message').textContent));
  assert.equal(await text('tl_identity_message'),
    '已下载 2026-05-20 14:03:00 的备份 tarnledger-backup-0x5aAeb605-20260520-1403.tar.gz。里面有私钥，请妥善保管。');
  assert.deepEqual(Object.keys(router.served), [], 'the router was told to remove it');
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'backup_done').map((p) => p.params[1]),
    ['tarnledger_backup_0123456789abcdef.tar.gz']);
  assert.equal(await text('tl_backup_time'), '上次备份：2026-05-20 14:03:00');
  await shot('backup-downloaded');

  // The identity went away meanwhile.
  await open(freshRouter({ backupAnswer: 'nokey', service: `disabled ${ADDRESS}` }));
  await page.click('#tl_backup');
  await page.waitForFunction(() => /还没有可以备份的身份/.test(document.getElementById('tl_identity_message').textContent));
});

test('restore identity: asks before replacing another key, then says what the ledger will do', async () => {
  const taken = Date.UTC(2026, 4, 1, 2, 0, 0);
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: `running ${ADDRESS}`, status: statusFile({}), cycle: cycleFile({}),
    restoreAnswers: [`confirm ${ADDRESS} ${OTHER} ${taken} 5120`, `restored ${OTHER} ${taken} 5120`],
  }));
  await page.click('#tl_restore');
  assert.equal(await text('tl_identity_message'), '请先选择备份文件。');
  const archive = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0x00, 0x80]);
  await page.setInputFiles('#tl_restore_file', { name: 'tarnledger-backup.tar.gz', mimeType: 'application/gzip', buffer: archive });
  await page.click('#tl_restore');
  await page.waitForFunction(() => document.getElementById('tl_confirm').className === 'tl-open');
  assert.equal(await text('tl_confirm_text'),
    `这台路由器已经有另一个身份 ${ADDRESS}。恢复会用 ${OTHER}（备份时间 2026-05-01 10:00:00）替换它；` +
    '当前密钥的副本会保留在路由器的 /jffs/tarn_ledger/replaced-… 里。要替换吗？');
  const first = router.posts.filter((p) => p.params[0] === 'restore');
  assert.deepEqual(first.map((p) => p.params), [['restore', archive.toString('base64')]]);
  assert.deepEqual(first[0].fields, {}, 'the archive never goes into dbus');
  await shot('restore-confirm');

  await page.click('#tl_confirm_replace');
  await page.waitForFunction(() => /已恢复身份/.test(document.getElementById('tl_identity_message').textContent));
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'restore').at(-1).params,
    ['restore', archive.toString('base64'), 'replace']);
  assert.equal(await text('tl_identity_message'),
    `已恢复身份 ${OTHER}，备份时间 2026-05-01 10:00:00，序号 5120。如果这把密钥在 2026-05-01 10:00:00 之后` +
    '还在另一台路由器上发送心跳，账本会拒绝它的心跳，直到这里的序号超过旧路由器的序号。安全的顺序是：停止旧代理、备份、在这里恢复。');
  assert.equal(await page.locator('#tl_confirm').getAttribute('class'), '');
  await page.waitForFunction(() => document.getElementById('tl_restored_time').textContent !== '');
  assert.equal(await text('tl_restored_time'), '恢复自 2026-05-01 10:00:00 的备份');
  await shot('restore-done');

  // Refusals name the reason and say that nothing changed.
  router.restoreAnswers = ['unsafe'];
  await page.click('#tl_restore');
  await page.waitForFunction(() => /没有恢复/.test(document.getElementById('tl_identity_message').textContent));
  assert.equal(await text('tl_identity_message'),
    '没有恢复：备份里有不属于备份的内容（路径、链接或文件夹）。路由器上的文件没有任何改动。');
  await shot('restore-refused');

  // Cancel leaves everything as it was.
  router.restoreAnswers = [`confirm ${ADDRESS} ${OTHER} ${taken} 5120`];
  await page.click('#tl_restore');
  await page.waitForFunction(() => document.getElementById('tl_confirm').className === 'tl-open');
  const restores = () => router.posts.filter((p) => p.params[0] === 'restore').length;
  const sent = restores();
  await page.click('#tl_confirm_cancel');
  assert.equal(await page.locator('#tl_confirm').getAttribute('class'), '');
  await page.waitForTimeout(300);
  assert.equal(restores(), sent, 'nothing more was sent');

  // Too large to be a backup: refused in the browser.
  await page.setInputFiles('#tl_restore_file', { name: 'big.tar.gz', mimeType: 'application/gzip', buffer: Buffer.alloc(70000) });
  const before = router.posts.length;
  await page.click('#tl_restore');
  assert.match(await text('tl_identity_message'), /文件太大/);
  assert.equal(router.posts.slice(before).filter((p) => p.params[0] === 'restore').length, 0);
});

test('languages: Traditional Chinese for TW firmware, English for any other', async () => {
  const failing = {
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: `running ${ADDRESS}`,
    status: statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
    cycle: cycleFile({ lastAttemptOk: false, lastAttemptHttp: 502, lastAttemptText: 'http 502' }),
    log: LOG,
  };
  await open(freshRouter({ lang: 'TW', ...failing }));
  assert.equal(await text('tl_notice_title'), '上次嘗試失敗：帳本回傳錯誤。');
  assert.equal(await text('tl_service'), '執行中');
  assert.equal(await page.locator('#tl_save').inputValue(), '儲存');
  assert.equal(await page.title(), '軟體中心 - TARN 帳本代理');
  assert.equal(await text('tl_back'), '返回軟體中心');
  await shot('language-zh-TW');

  for (const lang of ['EN', 'DE', '']) {
    await open(freshRouter({ lang, ...failing }));
    assert.equal(await text('tl_notice_title'), 'The last attempt failed: ledger error.');
    assert.equal(await text('tl_notice_agent'), 'The agent reported: http 502');
    assert.equal(await text('tl_service'), 'Running');
    assert.equal(await page.locator('#tl_once').inputValue(), 'Send heartbeat now');
    assert.match(await text('tl_last_attempt'), /\(3 minutes ago\): failed, ledger error \(HTTP 502\)$/);
    assert.equal(await page.title(), 'Software Center - TARN Ledger Agent');
  }
  await shot('language-en');
});

test('skins: the page follows sc_skin itself', async () => {
  const seen = new Set();
  for (const [skin, name] of [['', 'asuswrt'], ['rog', 'rog'], ['ROG', 'rog'], ['tuf', 'tuf'], ['ts', 'ts']]) {
    await open(freshRouter({
      skin,
      dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器' },
      service: `running ${ADDRESS}`, status: statusFile({}), cycle: cycleFile({}), log: LOG,
    }));
    assert.equal(await page.evaluate(() => document.body.className), `tl-skin-${name}`);
    const colours = await page.evaluate(() => {
      const style = (id, prop) => getComputedStyle(document.getElementById(id))[prop];
      return [style('tl_title_box', 'backgroundColor'), style('tl_save', 'backgroundImage'),
        getComputedStyle(document.querySelector('#tl_status_table thead td')).backgroundColor].join(' ');
    });
    if (skin === skin.toLowerCase()) {
      assert.equal(seen.has(colours), false, `${name} has colours of its own`);
      seen.add(colours);
      await shot(`skin-${name}`);
    }
  }
});
