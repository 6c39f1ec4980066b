// The add-on's page in headless Chromium, served by a small stand-in for the router's web server:
// the page with its template tags filled in, /res/ files, a stand-in of the firmware's state.js
// (show_menu and its tab arrays), the files under /_temp/ (the agent's status copy and attempt
// record, the log, a backup being served, the script's answers; a query string stays part of the
// name), SoftCenter's /_api/ as the platform's contract has it (dbus reads by prefix; script calls
// that store their fields in dbus first and hand the script only the last param, cut to 14 bytes,
// answering within a second with the script's words unescaped, else with the id; the script's
// side acted out as the service script does it, "check" answered by the agent itself) and
// /_upload (a multipart form stored under its file name, cut at 64 bytes).
//
// Each failure class is rendered from the files the real agent wrote when it met that failure:
// the process tests leave them in $TARN_ATTEMPT_SAMPLES (<class>.attempt.json beside
// <class>.status.json); ctest runs those tests first (see softcenter/CMakeLists.txt).
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser } from '../../../tests/browser/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const addon = path.resolve(here, '../../tarnledger');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-page-shots'));
const ADDRESS = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
const OTHER = '0xAbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1';
const MINUTE = 60000;
const API = 'https://ledger.tarn.network/agent-ledger/api';
// The agent that judges the settings: the host build's, else the stand-in the script tests use.
const AGENT = process.env.TARN_LEDGER_BIN || path.resolve(here, '../../../tests/addon/stubs/tarn-ledger');
const SAMPLES = process.env.TARN_ATTEMPT_SAMPLES;

// What the router holds; each scenario sets it.
let router;
function freshRouter(overrides = {}) {
  return {
    lang: 'CN', skin: '', dbus: { softcenter_module_tarnledger_version: '1.0.0' }, service: 'disabled ok',
    status: null, attempt: null, log: '', posts: [], served: {}, uploads: {}, uploaded: [], restored: [],
    verdicts: [], restoreAnswers: [], answers: {}, handedOut: null, apiDown: false, ...overrides,
  };
}

function statusFile(fields) {
  return {
    module: 'tarn_ledger', version: '1.0.0', address: ADDRESS, registered: true, seq: 42,
    lastHeartbeatMs: Date.now() - 3 * MINUTE, lastOK: true, lastHTTP: 200, lastError: '',
    beacon: 'off', api: API, ...fields,
  };
}

// An attempt record with the agent's members, for the page's states; the failure classes come
// from the agent's own files (SAMPLES).
function attemptFile(fields) {
  const last = Date.now() - 3 * MINUTE;
  return {
    address: ADDRESS, type: 'heartbeat', atMs: last, ok: true, http: 200, class: '', error: '', lastOkMs: last,
    startedMs: last - 60 * MINUTE, nextMs: last + 5 * MINUTE, ...fields,
  };
}

// A sample the agent wrote, by name ("network", "ok", ...).
function sample(name, kind) {
  return JSON.parse(fs.readFileSync(path.join(SAMPLES, `${name}.${kind}.json`), 'utf8'));
}

// The agent's verdict on settings, as the service script's "check" gets it.
function judge(label, beacon, listen) {
  const out = spawnSync(AGENT, ['config', '--check', '1', `--label=${label}`, '--beacon', beacon,
    `--listen=${listen || '192.168.50.1:8765'}`], { encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.trim();
}

// The files of a multipart form, as the router's web server stores them: under the file name
// (filename=, not the part's name), cut at 64 bytes.
async function formParts(req, body) {
  const form = await new Request('http://router/_upload', { method: 'POST', headers: req.headers, body }).formData();
  const parts = [];
  for (const [, value] of form.entries()) {
    if (typeof value === 'string') continue;
    const name = Buffer.from(value.name).subarray(0, 64).toString();
    parts.push({ name, data: Buffer.from(await value.arrayBuffer()) });
  }
  return parts;
}

// The one param the router's web server hands the script: the last string or integer, cut to 14
// bytes; '' when there is none.
function lastParam(params) {
  let param = '';
  for (const p of Array.isArray(params) ? params : []) {
    if (typeof p === 'string' || Number.isInteger(p)) param = Buffer.from(String(p)).subarray(0, 14).toString();
  }
  return param;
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
    if (url.search) return notFound();   // the query string is part of the file name
    const name = url.pathname.slice('/_temp/'.length);
    if (router.answers[name]) return json(router.answers[name]);
    if (name === 'tarnledger_status.json') return router.status ? json(router.status) : notFound();
    if (name === 'tarnledger_status.attempt.json') return router.attempt ? json(router.attempt) : notFound();
    if (name === 'tarnledger_log.txt') return router.log ? send(200, 'text/plain; charset=utf-8', router.log) : notFound();
    if (router.served[name]) return send(200, 'application/gzip', router.served[name]);
    return notFound();
  }
  if (req.method === 'GET' && url.pathname.startsWith('/_api/')) {
    const prefix = url.pathname.slice('/_api/'.length);
    const keys = Object.fromEntries(Object.entries(router.dbus).filter(([k]) => k.startsWith(prefix)));
    return json({ result: [keys] });
  }
  if (req.method === 'POST' && url.pathname === '/_upload') {
    const chunks = [];
    req.on('data', (chunk) => { chunks.push(chunk); });
    req.on('end', async () => {
      if (router.failUpload) return send(500, 'text/plain', 'no space');
      const parts = await formParts(req, Buffer.concat(chunks));
      for (const part of parts) {
        router.uploads[part.name] = part.data;
        router.uploaded.push(part.name);
      }
      json({ status: 200 });
    });
    return undefined;
  }
  if (req.method === 'POST' && url.pathname === '/_api/') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      if (router.apiDown) return send(500, 'text/plain', 'down');
      const call = JSON.parse(body);
      router.posts.push(call);
      for (const [key, value] of Object.entries(call.fields || {})) {
        if (value === '') delete router.dbus[key];
        else router.dbus[key] = String(value);
      }
      // The script's answer: its words unescaped, or the id when its outcome is in its file.
      const words = (text) => send(200, 'application/json', `{"result":"${text}"}`);
      const later = (action, result) => {
        router.answers[`tarnledger_answer_${action}.json`] = { n: call.id, action, result };
        send(200, 'application/json', `{"result":${call.id}}`);
      };
      const action = lastParam(call.params);
      if (action === 'status') return words(router.service);
      if (action === 'check') {
        const verdict = judge(router.dbus.tarnledger_try_label || '', router.dbus.tarnledger_try_beacon || '0',
          router.dbus.tarnledger_try_listen || '');
        for (const key of ['tarnledger_try_label', 'tarnledger_try_beacon', 'tarnledger_try_listen']) delete router.dbus[key];
        router.verdicts.push(verdict);
        return later('check', verdict);
      }
      if (action === 'backup' && router.backupAnswer) return later('backup', router.backupAnswer);
      if (action === 'backup') {
        const name = 'tarnledger_backup_0123456789abcdef.tar.gz';
        router.served[name] = Buffer.from('stand-in archive');
        router.dbus.tarnledger_backup_ms = String(router.backupTaken);
        return later('backup', `ok ${name} ${router.backupTaken}`);
      }
      if (action === 'backup_done') {
        router.served = {};
        return words('ok');
      }
      if (action === 'upload') {
        router.handedOut = `tarnledger_upload_${Math.random().toString(16).slice(2, 10).padEnd(8, '0')}${Date.now().toString(16).slice(-8).padStart(8, '0')}.tar.gz`;
        return words(router.handedOut);
      }
      if (action === 'restore' || action === 'replace') {
        // The script takes the upload under the name it handed out and deletes it whatever the outcome.
        const upload = router.handedOut ? router.uploads[router.handedOut] : undefined;
        delete router.uploads[router.handedOut];
        router.handedOut = null;
        if (!upload) return later(action, 'error');
        router.restored.push(upload);
        const answer = router.restoreAnswers.shift() || 'error';
        const taken = /(?:^|\t)RESULT=restored\t.*TAKEN_MS=(\d+)/.exec(answer);
        if (taken) router.dbus.tarnledger_restored_ms = taken[1];
        return later(action, answer);
      }
      if (action === 'restart' || action === 'once') return later(action, 'ok');
      return words('error');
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
  ({ context, page } = await openBrowser(userData, { width: 1100, height: 860 }, scriptErrors));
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
  // No identity yet: the router says so when asked for a backup.
  router.backupAnswer = 'nokey';
  await page.click('#tl_backup');
  await page.waitForFunction(() => /还没有可以备份的身份/.test(document.getElementById('tl_identity_message').textContent));
  await shot('fresh-install');

  // Enabled from elsewhere: the page picks up the service state and the status by polling.
  router.dbus.tarnledger_enable = '1';
  router.service = 'clock ok';
  await page.waitForFunction(() => /等待路由器时钟/.test(document.getElementById('tl_service').textContent),
    null, { timeout: 12000 });
  assert.match(await text('tl_notice'), /正在等待路由器时钟校准/);
  assert.equal(await text('tl_next_attempt'), '路由器时钟校准后（最多 2 分钟）');
  await shot('waiting-for-clock');

  // The daemon's start record: no attempt yet, its first cycle runs at once.
  router.service = 'running ok';
  router.attempt = attemptFile({ type: '', atMs: 0, ok: false, http: 0, lastOkMs: 0, nextMs: Date.now() });
  await page.waitForFunction(() => /正在进行首次尝试/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
  assert.equal(await text('tl_address'), ADDRESS);
  assert.equal(await text('tl_last_attempt'), '还没有');
  assert.equal(await text('tl_next_attempt'), '1 分钟内');
  await shot('starting');
  router.status = statusFile({});
  router.attempt = attemptFile({});
  router.log = LOG;
  await page.waitForFunction(() => /运行正常/.test(document.getElementById('tl_notice').textContent),
    null, { timeout: 12000 });
});

test('registered and healthy: times from the attempt record, log tail; Save and "send heartbeat now"', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  const next = beat + 5 * MINUTE + 40000;   // a cycle that took 40 s: the record knows
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器',
      tarnledger_beacon: '1', tarnledger_listen: '' },
    service: 'running ok',
    status: statusFile({ lastHeartbeatMs: beat, beacon: '192.168.50.1:8765' }),
    attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: next }),
    log: LOG,
  }));
  assert.equal(await text('tl_notice'), '运行正常，账本接受了上次心跳。');
  assert.equal(await text('tl_service'), '运行中');
  assert.equal(await text('tl_address'), ADDRESS);
  assert.equal(await text('tl_registered'), '已登记，标签：客厅路由器');
  assert.equal(await text('tl_last_ok'), `${shanghai(beat)}（3 分钟前）`);
  assert.equal(await text('tl_last_attempt'), `${shanghai(beat)}（3 分钟前）：已接受（HTTP 200）`);
  assert.equal(await text('tl_next_attempt'), `${shanghai(next)}（3 分钟后）`);
  assert.equal(await text('tl_seq'), '42');
  assert.equal(await text('tl_beacon_shown'), '192.168.50.1:8765');
  assert.equal(await page.locator('#tl_beacon').isChecked(), true);
  assert.equal(await text('tl_log'), LOG.trimEnd());
  await shot('registered-healthy');

  await page.locator('#tl_copy').click();
  await page.waitForFunction(() => /已复制/.test(document.getElementById('tl_copied').textContent));
  router.posts = [];

  // The agent judges what was typed, and the page says what it said beside the field: an
  // address it refuses (a leading zero) is not saved.
  await page.fill('#tl_listen', '192.168.050.1:8765');
  await page.locator('#tl_listen').dispatchEvent('change');
  await page.waitForFunction(() => document.getElementById('tl_listen_verdict').textContent !== '');
  const refusal = JSON.parse(router.verdicts.at(-1)).listenError;
  assert.notEqual(refusal, '');
  assert.equal(await text('tl_listen_verdict'), `代理不接受这个地址：${refusal}`);
  await page.click('#tl_save');
  await page.waitForFunction(() => /没有保存/.test(document.getElementById('tl_message').textContent));
  assert.equal(await text('tl_message'), '没有保存：代理不接受这个信标地址。');
  assert.equal(router.posts.filter((p) => p.params[0] === 'restart').length, 0);
  const checks = () => router.posts.filter((p) => p.params[0] === 'check');
  // What was typed travels in fields (stored in dbus), the one param is a fixed word.
  assert.deepEqual(checks().at(-1).params, ['check']);
  assert.deepEqual(checks().at(-1).fields, {
    tarnledger_try_label: '客厅路由器', tarnledger_try_beacon: '1', tarnledger_try_listen: '192.168.050.1:8765',
  });
  await shot('settings-refused');

  // The label is stored as the agent keeps it, and the page shows that before saving.
  const typed = '书房 "A" $(touch /tmp/x) \'b\' `c`';
  await page.fill('#tl_label', typed);
  await page.locator('#tl_label').dispatchEvent('change');
  await page.fill('#tl_listen', '192.168.1.1:8765');
  await page.locator('#tl_listen').dispatchEvent('change');
  await page.waitForFunction(() => document.getElementById('tl_listen_verdict').textContent === '');
  const kept = JSON.parse(judge(typed, '1', '192.168.1.1:8765')).label;
  assert.notEqual(kept, typed);
  assert.equal(await text('tl_label_verdict'), `代理会保存为：${kept}`);
  await shot('settings-judged');
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const saves = router.posts.filter((p) => p.params[0] === 'restart');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].method, 'tarnledger_config.sh');
  assert.deepEqual(saves[0].fields, {
    tarnledger_enable: '1', tarnledger_label: kept, tarnledger_beacon: '1', tarnledger_listen: '192.168.1.1:8765',
  });
  assert.deepEqual(checks().at(-1).fields, {
    tarnledger_try_label: typed, tarnledger_try_beacon: '1', tarnledger_try_listen: '192.168.1.1:8765',
  }, 'what was typed, as it was');
  assert.equal(await text('tl_registered'), `已登记，标签：${kept}`);
  assert.equal(await page.locator('#tl_label').inputValue(), kept);
  assert.equal(await text('tl_label_verdict'), '');

  // With the beacon off its address is not judged; an empty label is the default, stored empty.
  await page.fill('#tl_listen', 'nonsense');
  await page.locator('#tl_listen').dispatchEvent('change');
  await page.waitForFunction(() => document.getElementById('tl_listen_verdict').textContent !== '');
  await page.locator('#tl_beacon').evaluate((box) => { box.click(); });
  await page.waitForFunction(() => document.getElementById('tl_listen_verdict').textContent === '');
  await page.fill('#tl_label', '');
  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。');
  const last = router.posts.filter((p) => p.params[0] === 'restart').at(-1);
  assert.deepEqual(last.fields, {
    tarnledger_enable: '0', tarnledger_label: '', tarnledger_beacon: '0', tarnledger_listen: 'nonsense',
  });
  assert.equal(await text('tl_listen_verdict'), '');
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

// Each failure class as the agent recorded it, from the files it wrote when it met that failure:
// the class's name in the headline, its hint, the agent's text exactly once, and the attempt's
// times exactly as the record has them.
const CLASSES = [
  { name: 'network', title: '网络或 DNS', hint: /WAN 连接.*DNS.*HTTPS_PROXY/ },
  { name: 'proxy', title: '代理服务器', hint: /tarnledger_proxy.*CONNECT/ },
  { name: 'tls', title: '安全连接（TLS）', hint: /路由器的时钟.*CA 证书包/ },
  { name: 'signature', title: '签名被拒绝', hint: /从备份恢复身份/, fixed: true },
  { name: 'not-registered', title: '账本上没有这个代理', hint: /下次尝试时重新登记/, fixed: true },
  { name: 'sequence', title: '序号被拒绝', hint: /停止旧代理、备份、在这里恢复/ },
  { name: 'ledger', title: '账本返回错误', hint: /每 5 分钟会再试一次/ },
  { name: 'local', title: '路由器上的代理出错', hint: /密钥缺失或无法读取/ },
];

for (const c of CLASSES) {
  test(`failure "${c.name}" as the agent recorded it: class, hint and its text once`, { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
    const record = sample(c.name, 'attempt');
    const status = sample(c.name, 'status');
    assert.equal(record.class, c.name, 'the sample is of its class');
    assert.equal(record.ok, false);
    await open(freshRouter({
      dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
      service: 'running ok', status, attempt: record,
      log: `2026/05/20 14:03:08 heartbeat http=${record.http} ${record.error}\n`,
    }));
    const never = !record.lastOkMs && !status.registered;
    assert.equal(await text('tl_notice_title'), `${never ? '代理还没有连上过账本：' : '上次尝试失败：'}${c.title}。`);
    assert.match(await text('tl_notice_hint'), c.hint);
    if (c.fixed || !record.error) {
      // The agent's fixed texts for these say what the class says: not repeated in the notice.
      assert.equal(await text('tl_notice_agent'), '');
    } else {
      assert.equal(await text('tl_notice_agent'), `代理的原话：${record.error}`);
      assert.equal(occurrences(await pageText(), record.error), 1, 'the agent\'s text is shown once');
    }
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('#tl_notice').getAttribute('class'),
      never || c.name === 'local' ? 'tl-notice-bad' : 'tl-notice-warn');
    const lastAttempt = await text('tl_last_attempt');
    assert.ok(lastAttempt.startsWith(`${shanghai(record.atMs)}（`), lastAttempt);
    assert.match(lastAttempt, new RegExp(`：失败，${c.title.replace(/[()（）]/g, '.')}`));
    if (record.http) assert.ok(lastAttempt.endsWith(`（HTTP ${record.http}）`), lastAttempt);
    else assert.doesNotMatch(lastAttempt, /HTTP/);
    const lastOk = await text('tl_last_ok');
    if (record.lastOkMs) assert.ok(lastOk.startsWith(`${shanghai(record.lastOkMs)}（`), lastOk);
    else assert.equal(lastOk, '还没有');
    const next = await text('tl_next_attempt');
    if (record.nextMs > Date.now()) assert.ok(next.startsWith(shanghai(record.nextMs)), next);
    else assert.equal(next, '1 分钟内');
    assert.equal(await text('tl_address'), record.address || status.address);
    await shot(`failure-${c.name}`);
  });
}

test('an accepted heartbeat as the agent recorded it', { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
  const record = sample('ok', 'attempt');
  assert.equal(record.ok, true);
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running ok', status: sample('ok', 'status'), attempt: record,
  }));
  assert.equal(await text('tl_notice'), '运行正常，账本接受了上次心跳。');
  assert.ok((await text('tl_last_attempt')).startsWith(`${shanghai(record.atMs)}（`));
  assert.match(await text('tl_last_attempt'), new RegExp(`：已接受（HTTP ${record.http}）$`));
  assert.ok((await text('tl_last_ok')).startsWith(`${shanghai(record.lastOkMs)}（`));
});

test('a class this page does not know is named as the agent named it', async () => {
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running ok', status: statusFile({ lastOK: false }),
    attempt: attemptFile({ ok: false, http: 0, class: 'quota', error: 'over quota' }),
  }));
  assert.equal(await text('tl_notice_title'), '上次尝试失败：失败（quota）。');
  assert.match(await text('tl_notice_hint'), /不认识的失败/);
  assert.equal(await text('tl_notice_agent'), '代理的原话：over quota');
});

test('agent stopped: says so plainly, the last known status stays visible', async () => {
  const beat = Date.now() - 185 * MINUTE;
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器' },
    service: 'stopped ok',
    status: statusFile({ lastHeartbeatMs: beat, seq: 57 }),
    attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: 0 }),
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
  assert.equal(await page.locator('#tl_backup').isDisabled(), true);
  await shot('router-unreachable');
});

test('clock not set at start: said beside an otherwise healthy state', async () => {
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running late', status: statusFile({}), attempt: attemptFile({}),
  }));
  assert.equal(await text('tl_notice_title'), '运行正常，账本接受了上次心跳。');
  assert.match(await text('tl_notice_hint'), /路由器时钟还没有校准/);
});

test('back up identity: downloaded once with a warning, then removed from the router', async () => {
  const taken = Date.UTC(2026, 4, 20, 6, 3, 0);
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running ok', status: statusFile({}), attempt: attemptFile({}), backupTaken: taken,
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
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'backup_done').map((p) => p.params), [['backup_done']]);
  assert.equal(await text('tl_backup_time'), '上次备份：2026-05-20 14:03:00');
  await shot('backup-downloaded');
});

test('restore identity: uploaded through /_upload, asks before replacing another key, says what the ledger will do', async () => {
  const taken = Date.UTC(2026, 4, 1, 2, 0, 0);
  const kept = '/jffs/tarn_ledger/replaced-20260520-140300-2345';
  await open(freshRouter({
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running ok', status: statusFile({}), attempt: attemptFile({}),
    restoreAnswers: [
      ['RESULT=confirm', 'REASON=another-identity', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120', `PRESENT=${ADDRESS}`].join('\t'),
      ['RESULT=restored', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120', `PRESENT=${ADDRESS}`, `REPLACED=${kept}`,
        'LABEL=书房'].join('\t'),
    ],
  }));
  await page.click('#tl_restore');
  assert.equal(await text('tl_identity_message'), '请先选择备份文件。');
  const archive = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0x00, 0x80, 0x0d, 0x0a, 0x2d, 0x2d]);
  await page.setInputFiles('#tl_restore_file', { name: 'tarnledger-backup.tar.gz', mimeType: 'application/gzip', buffer: archive });
  await page.click('#tl_restore');
  await page.waitForFunction(() => document.getElementById('tl_confirm').className === 'tl-open');
  assert.equal(await text('tl_confirm_text'),
    `这台路由器已经有另一个身份 ${ADDRESS}。恢复会用 ${OTHER}（备份时间 2026-05-01 10:00:00）替换它；` +
    '当前密钥的副本会保留在路由器的 /jffs/tarn_ledger/replaced-… 里。要替换吗？');
  // The archive went to /_upload under the name the script handed out, byte for byte; the
  // script call names nothing.
  assert.equal(router.uploaded.length, 1);
  assert.match(router.uploaded[0], /^tarnledger_upload_[0-9a-f]{16}\.tar\.gz$/);
  assert.deepEqual(router.restored, [archive]);
  const first = router.posts.filter((p) => p.params[0] === 'restore');
  assert.deepEqual(first.map((p) => p.params), [['restore']]);
  assert.deepEqual(first[0].fields, {}, 'the archive never goes into dbus');
  assert.deepEqual(router.uploads, {}, 'the script deleted the upload');
  await shot('restore-confirm');

  // Replace: the file goes up again (the script deleted the first one) and the call says so.
  await page.click('#tl_confirm_replace');
  await page.waitForFunction(() => /已恢复身份/.test(document.getElementById('tl_identity_message').textContent));
  assert.equal(router.uploaded.length, 2);
  assert.notEqual(router.uploaded[1], router.uploaded[0], 'a name handed out once');
  assert.deepEqual(router.restored, [archive, archive]);
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'replace').map((p) => p.params), [['replace']]);
  assert.equal(await text('tl_identity_message'),
    `已恢复身份 ${OTHER}，备份时间 2026-05-01 10:00:00，序号 5120。被替换的身份 ${ADDRESS} 保留在路由器的 ${kept} 里。` +
    '如果这把密钥在 2026-05-01 10:00:00 之后还在另一台路由器上发送心跳，账本会拒绝它的心跳，直到这里的序号超过旧路由器的序号。' +
    '安全的顺序是：停止旧代理、备份、在这里恢复。');
  assert.equal(await page.locator('#tl_confirm').getAttribute('class'), '');
  await page.waitForFunction(() => document.getElementById('tl_restored_time').textContent !== '');
  assert.equal(await text('tl_restored_time'), '恢复自 2026-05-01 10:00:00 的备份');
  // Nothing of the archive travelled in a script call.
  for (const p of router.posts) {
    assert.equal(p.params.length, 1, JSON.stringify(p.params));
    assert.ok(Buffer.from(p.params[0]).length <= 14, JSON.stringify(p.params));
  }
  await shot('restore-done');

  // Refusals name the reason and say that nothing changed; so does the script's "busy".
  for (const [answer, said] of [
    ['RESULT=refused\tREASON=unsafe', '备份里有不属于备份的内容（路径、链接或文件夹）。'],
    [`RESULT=refused\tREASON=badkey\tADDRESS=${OTHER}\tTAKEN_MS=${taken}`, '备份里的密钥无法用其口令解开，或与地址不符。'],
    ['RESULT=failed\tREASON=local', '路由器无法写入文件，请查看下面的日志。'],
    ['busy', '代理正在启动或停止，请稍后再试。'],
  ]) {
    router.restoreAnswers = [answer];
    await page.click('#tl_restore');
    await page.waitForFunction((want) => document.getElementById('tl_identity_message').textContent.includes(want), said);
    assert.equal(await text('tl_identity_message'), `没有恢复：${said}路由器上的文件没有任何改动。`);
  }
  await shot('restore-refused');

  // The upload itself failing: said, and no script call follows.
  router.failUpload = true;
  const calls = router.posts.length;
  await page.click('#tl_restore');
  await page.waitForFunction(() => /没能发送到路由器/.test(document.getElementById('tl_identity_message').textContent));
  assert.equal(router.posts.slice(calls).filter((p) => p.params[0] === 'restore').length, 0);
  router.failUpload = false;

  // Cancel leaves everything as it was.
  router.restoreAnswers = [['RESULT=confirm', 'REASON=another-identity', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120',
    'PRESENT=unknown'].join('\t')];
  await page.click('#tl_restore');
  await page.waitForFunction(() => document.getElementById('tl_confirm').className === 'tl-open');
  assert.match(await text('tl_confirm_text'), /已经有另一个身份 \?。/);
  const restores = () => router.posts.filter((p) => p.params[0] === 'restore' || p.params[0] === 'replace').length;
  const sent = restores();
  await page.click('#tl_confirm_cancel');
  assert.equal(await page.locator('#tl_confirm').getAttribute('class'), '');
  await page.waitForTimeout(300);
  assert.equal(restores(), sent, 'nothing more was sent');

  // Too large to be a backup: refused in the browser, nothing uploaded.
  await page.setInputFiles('#tl_restore_file', { name: 'big.tar.gz', mimeType: 'application/gzip', buffer: Buffer.alloc(70000) });
  const uploads = router.uploaded.length;
  await page.click('#tl_restore');
  assert.match(await text('tl_identity_message'), /文件太大/);
  assert.equal(router.uploaded.length, uploads);
});

test('languages: Traditional Chinese for TW firmware, English for any other', async () => {
  const failing = {
    dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' },
    service: 'running ok',
    status: statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
    attempt: attemptFile({ ok: false, http: 502, class: 'ledger', error: 'http 502' }),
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

  // Every class and hint in every language.
  const missing = await page.evaluate(() => {
    const gaps = [];
    for (const lang of ['en', 'zh-CN', 'zh-TW']) {
      for (const name of ['network', 'proxy', 'tls', 'signature', 'not-registered', 'sequence', 'ledger', 'local']) {
        if (!tarnLedger.texts[lang].classes[name] || !tarnLedger.texts[lang].hints[name]) gaps.push(`${lang} ${name}`);
      }
    }
    return gaps;
  });
  assert.deepEqual(missing, []);
});

test('skins: the page follows sc_skin itself', async () => {
  const seen = new Set();
  for (const [skin, name] of [['', 'asuswrt'], ['rog', 'rog'], ['ROG', 'rog'], ['tuf', 'tuf'], ['ts', 'ts']]) {
    await open(freshRouter({
      skin,
      dbus: { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1', tarnledger_label: '客厅路由器' },
      service: 'running ok', status: statusFile({}), attempt: attemptFile({}), log: LOG,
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
