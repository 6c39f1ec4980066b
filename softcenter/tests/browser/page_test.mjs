// The add-on's page in headless Chromium, served by a small stand-in for the router's web server:
// the page with its template tags filled in, /res/ files, a stand-in of the firmware's state.js
// (show_menu and its tab arrays), the files under /_temp/ (the agent's status copy and attempt
// record, the log, a backup being served, the script's answers; a query string stays part of the
// name), SoftCenter's /_api/ as the platform's contract has it (dbus reads by prefix; script calls
// that store their fields in dbus first and hand the script only the last param, cut to 14 bytes,
// answering within a second with the script's words unescaped, else with the id; the script's
// side acted out as the service script does it, "check" answered by the agent itself) and
// /_upload (a multipart form stored under its file name, cut at 64 bytes). The script's "check" and
// "proxy" answers come from the service script's own functions (check_settings, shown_proxy) and
// the agent; its connection check is the agent's, run against servers of the test on 127.0.0.1
// (../../../tests/browser/servers.mjs), and its diagnostics are the agent's bundle.
//
// Each failure class is rendered from the files the real agent wrote when it met that failure:
// the process tests leave them in $TARN_ATTEMPT_SAMPLES (<class>.attempt.json beside
// <class>.status.json); ctest runs those tests first (see softcenter/CMakeLists.txt). Every check
// waits for what it checks (../../../tests/browser/expect.mjs). Screenshots of every state in
// each language go to the screenshot directory.
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser } from '../../../tests/browser/chromium.mjs';
import { eventually, expectOn } from '../../../tests/browser/expect.mjs';
import {
  ADDRESS, API, COLOURS, FAILURES, LANGUAGES, LOG, MINUTE, REFUSED, SAMPLES, VERDICTS, attemptFile, checkLanguage,
  daySummary, days, expectedKind, failure, historyFile, ownWords, pointAtSlot, routerTime, slotOf, slotPoint, states, statusFile,
  stripCounts, tipOfFailure, zoneName,
} from '../../../tests/browser/states.mjs';
import { refusedPort, refusingProxy, standInLedger } from '../../../tests/browser/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const addon = path.resolve(here, '../../tarnledger');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-page-shots'));
const OTHER = '0xAbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1AbC1';
// The agent that judges the settings: the host build's, else the stand-in the script tests use.
const AGENT = process.env.TARN_LEDGER_BIN || path.resolve(here, '../../../tests/addon/stubs/tarn-ledger');

const SERVICE = path.join(addon, 'scripts/tarnledger_service.sh');
// What the router's own processes write: the connection check's file, the agent's state for it.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-router-'));
const CHECK_OUT = path.join(work, 'tarnledger_connection.json');

// What the router holds; each scenario sets it.
let router;
function freshRouter(overrides = {}) {
  return {
    lang: 'CN', skin: '', dbus: { softcenter_module_tarnledger_version: '1.0.0' }, service: 'disabled ok',
    status: null, attempt: null, log: '', history: null, historyReads: 0, attemptReads: 0, apiReads: [], posts: [], served: {}, uploads: {},
    uploaded: [], restored: [], verdicts: [], restoreAnswers: [], answers: {}, handedOut: null, apiDown: false,
    checking: null, ...overrides,
  };
}

// A function of the service script (tarnledger_service.sh) run as the script runs it: its
// standard output.
function service(fn, ...args) {
  const out = spawnSync('busybox', ['ash', '-c', `. "${SERVICE}"; ${fn} "$@"`, 'sh', ...args],
    { encoding: 'utf8', env: { PATH: process.env.PATH, AGENT, SERVED: work, PRIVATE: work } });
  return out.stdout.trim();
}

// The agent's verdict on settings, as the service script's "check" gets it.
function judge(label, beacon, listen, api = '', proxy = '') {
  const verdict = service('check_settings', label, beacon, listen || '192.168.50.1:8765', api, proxy);
  assert.ok(verdict, 'the agent gave a verdict');
  return verdict;
}

// The service's connection check, acted out: the saved ledger URL written into a configuration of
// its own, then the agent's check with the saved proxy, its steps in CHECK_OUT.
function startCheck() {
  if (router.checking) return 'busy';
  const since = Math.floor(Date.now() / 1000) * 1000;
  fs.rmSync(CHECK_OUT, { force: true });
  const dir = fs.mkdtempSync(path.join(work, 'state-'));
  const config = spawnSync(AGENT, ['config', '--dir', dir, `--api=${router.dbus.tarnledger_api || ''}`], { encoding: 'utf8' });
  assert.equal(config.status, 0, config.stderr);
  const env = { PATH: process.env.PATH };
  if (router.dbus.tarnledger_proxy) env.HTTPS_PROXY = router.dbus.tarnledger_proxy;
  const check = spawn(AGENT, ['check', '--dir', dir, '--out', CHECK_OUT], { env, stdio: 'ignore' });
  const mine = router;
  mine.checking = check;
  mine.checkDir = dir;
  check.on('exit', () => { mine.checking = null; });
  return `ok ${since}`;
}

// The service's diagnostics, acted out: the add-on's lines, then the agent's bundle.
function diagnostics() {
  const bundle = spawnSync(AGENT, ['diagnose', '--dir', router.checkDir || work, '--check', CHECK_OUT], { encoding: 'utf8' });
  return `== add-on\nadd-on: tarnledger 1.0.0 on SoftCenter\n\n${bundle.stdout}`;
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
    if (name === 'tarnledger_status.attempt.json') {
      router.attemptReads++;
      return router.attempt ? json(router.attempt) : notFound();
    }
    if (name === 'tarnledger_log.txt') return router.log ? send(200, 'text/plain; charset=utf-8', router.log) : notFound();
    if (name === 'tarnledger_status.history.json') {
      router.historyReads++;
      return router.history ? send(200, 'application/json', router.history) : notFound();
    }
    if (name === 'tarnledger_connection.json') {
      return fs.existsSync(CHECK_OUT) ? send(200, 'application/json', fs.readFileSync(CHECK_OUT)) : notFound();
    }
    if (router.served[name]) return send(200, 'application/gzip', router.served[name]);
    return notFound();
  }
  if (req.method === 'GET' && url.pathname.startsWith('/_api/')) {
    const prefix = url.pathname.slice('/_api/'.length);
    router.apiReads.push(prefix);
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
        const d = router.dbus;
        const proxy = d.tarnledger_try_keep_proxy === '1' ? d.tarnledger_proxy || '' : d.tarnledger_try_proxy || '';
        const verdict = judge(d.tarnledger_try_label || '', d.tarnledger_try_beacon || '0', d.tarnledger_try_listen || '',
          d.tarnledger_try_api || '', proxy);
        for (const key of Object.keys(d)) if (key.startsWith('tarnledger_try_')) delete d[key];
        router.verdicts.push(verdict);
        return later('check', verdict);
      }
      if (action === 'proxy') {
        const shown = router.dbus.tarnledger_proxy ? service('shown_proxy', router.dbus.tarnledger_proxy) : '';
        return /["\\]/.test(shown) || !shown ? later('proxy', shown) : words(shown);
      }
      if (action === 'connection') return words(startCheck());
      if (action === 'diagnose') {
        const name = 'tarnledger_diagnostics_0123456789abcdef.txt';
        router.served[name] = Buffer.from(diagnostics());
        return later('diagnose', `ok ${name}`);
      }
      if (action === 'diagnose_done') {
        for (const name of Object.keys(router.served)) if (name.startsWith('tarnledger_diagnostics_')) delete router.served[name];
        return words('ok');
      }
      if (action === 'backup' && router.backupAnswer) return later('backup', router.backupAnswer);
      if (action === 'once' && router.onceAnswer) return later('once', router.onceAnswer);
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
let see;
let userData;
const scriptErrors = [];

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  userData = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-chromium-'));
  ({ context, page } = await openBrowser(userData, { width: 1100, height: 860 }, scriptErrors));
  see = expectOn(page);
});

afterEach(() => {
  assert.deepEqual(scriptErrors.splice(0), [], 'the page threw');
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => server?.close(resolve));
  if (userData) fs.rmSync(userData, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
});

// Opens the page on a router holding STATE, once it has shown the router's first answer.
async function open(state) {
  router = state;
  await page.goto(`${base}/Module_tarnledger.asp`);
  await see.page(() => document.getElementById('tl_service').textContent !== '…', true);
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

function occurrences(haystack, needle) {
  return haystack.split(needle).length - 1;
}

const ENABLED = { softcenter_module_tarnledger_version: '1.0.0', tarnledger_enable: '1' };

// The router for one of the shared states.
function routerFor(state, lang = 'CN') {
  return freshRouter({
    lang, service: state.service, status: state.status || null, attempt: state.attempt || null, log: state.log || '',
    apiDown: !!state.unreachable,
    dbus: state.enabled === false ? { softcenter_module_tarnledger_version: '1.0.0' } : { ...ENABLED },
  });
}

test('fresh install: disabled, the version from dbus, the menu and the way back', async () => {
  await open(freshRouter());
  await see.text('tl_notice_title', /^助手未启用/);
  await see.attribute('tl_notice', 'class', 'tl-notice-warn');
  await see.text('tl_service', '未启用');
  await see.text('tl_address', '—');
  await see.disabled('tl_copy', true);
  await see.text('tl_registered', '未登记');
  await see.text('tl_last_ok', '还没有');
  await see.text('tl_last_attempt', '还没有');
  await see.text('tl_next_attempt', '未安排（助手没有运行）');
  // No record names the router's zone yet: the page names the one it uses, this computer's.
  await see.text('tl_zone', '本页的时间是这台电脑的时间（UTC+08:00）；日志里的是路由器的时间。');
  await see.text('tl_version', 'v1.0.0');
  await see.checked('tl_enable', false);
  await see.disabled('tl_once', true);
  await see.attribute('tl_listen', 'placeholder', '192.168.50.1:8765');
  await see.attribute('tl_back', 'href', '/Module_Softcenter.asp');
  await see.visible('tl_details', false);
  await see.page(() => window.menuCalls.length === 1 && window.menuCalls[0] === menu_hook, true);
  await see.page(() => [tabtitle[0], tablink[0]],
    [['', 'Software Center', 'TARN'], ['', 'Module_Softcenter.asp', 'Module_tarnledger.asp']]);
  await see.page(() => document.body.className, 'tl-skin-asuswrt');
  await see.title('软件中心 - TARN 账本助手');
  // No identity yet: the router says so when asked for a backup.
  router.backupAnswer = 'nokey';
  await page.click('#tl_backup');
  await see.text('tl_identity_message', /^还没有可以备份的身份/);
  await shot('fresh-install');

  // Enabled from elsewhere: the page picks up the service state and the status by polling.
  router.dbus.tarnledger_enable = '1';
  router.service = 'clock ok';
  await see.text('tl_service', '等待路由器时钟');
  await see.text('tl_notice_title', /^正在等待路由器时钟校准/);
  await see.text('tl_next_attempt', '路由器时钟校准后（最多 2 分钟）');

  // The daemon's start record: no attempt yet, its first cycle runs at once.
  router.service = 'running ok';
  router.attempt = attemptFile({ type: '', atMs: 0, ok: false, http: 0, lastOkMs: 0, seq: 0, nextMs: Date.now() });
  await see.text('tl_notice_title', '助手已启动，正在进行首次尝试…');
  await see.text('tl_address', ADDRESS);
  await see.text('tl_last_attempt', '还没有');
  await see.text('tl_next_attempt', '1 分钟内');
  await see.text('tl_zone', '本页的时间都是路由器的时间（UTC+08:00），与日志相同。');
  router.status = statusFile({});
  router.attempt = attemptFile({});
  router.log = LOG;
  await see.text('tl_notice_title', '运行正常，账本接受了上次心跳。');
});

test('registered and healthy: times in the router\'s zone, the log\'s format; Save and "send heartbeat now"', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  const next = beat + 5 * MINUTE + 40000;   // a cycle that took 40 s: the record knows
  // A router half an hour and a day away from this browser (UTC+8): the router's time is shown.
  const zone = '-0330';
  await open(freshRouter({
    dbus: { ...ENABLED, tarnledger_label: '客厅路由器', tarnledger_beacon: '1', tarnledger_listen: '' },
    service: 'running ok',
    status: statusFile({ lastHeartbeatMs: beat, beacon: '192.168.50.1:8765' }),
    attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: next, zone }),
    log: LOG,
  }));
  await see.text('tl_notice', '运行正常，账本接受了上次心跳。');
  await see.attribute('tl_notice', 'class', 'tl-notice-good');
  await see.text('tl_service', '运行中');
  await see.text('tl_address', ADDRESS);
  await see.text('tl_registered', '已登记，标签：客厅路由器');
  await see.text('tl_last_ok', `${routerTime(beat, zone)}（3 分钟前）`);
  await see.text('tl_last_attempt', `${routerTime(beat, zone)}（3 分钟前）：已接受（HTTP 200）`);
  await see.text('tl_next_attempt', `${routerTime(next, zone)}（3 分钟后）`);
  await see.text('tl_zone', '本页的时间都是路由器的时间（UTC-03:30），与日志相同。');
  await see.text('tl_seq', '42');
  await see.text('tl_beacon_shown', '192.168.50.1:8765');
  await see.checked('tl_beacon', true);
  await see.text('tl_log', LOG.trimEnd());
  await see.style('tl_last_attempt', 'color', COLOURS.good);
  await shot('registered-healthy');

  await page.locator('#tl_copy').click();
  await see.text('tl_copied', /已复制/);
  router.posts = [];

  // The agent judges what was typed, and the page says why beside the field: an address it
  // refuses (a leading zero) is not saved.
  await page.fill('#tl_listen', '192.168.050.1:8765');
  await page.locator('#tl_listen').dispatchEvent('change');
  await see.text('tl_listen_verdict', /^助手不接受这个地址：/);
  await page.click('#tl_save');
  await see.text('tl_message', '没有保存：助手不接受这个信标地址。');
  await see.attribute('tl_message', 'class', 'tl-bad');
  assert.equal(router.posts.filter((p) => p.params[0] === 'restart').length, 0);
  const checks = () => router.posts.filter((p) => p.params[0] === 'check');
  // What was typed travels in fields (stored in dbus), the one param is a fixed word.
  assert.deepEqual(checks().at(-1).params, ['check']);
  // The saved proxy is judged as the router has it: the page does not have it.
  const KEEP = { tarnledger_try_api: '', tarnledger_try_proxy: '', tarnledger_try_keep_proxy: '1' };
  assert.deepEqual(checks().at(-1).fields, {
    tarnledger_try_label: '客厅路由器', tarnledger_try_beacon: '1', tarnledger_try_listen: '192.168.050.1:8765', ...KEEP,
  });
  await shot('settings-refused');

  // The label is stored as the agent keeps it, and the page shows that before saving. Typing
  // again takes away what the refused save said.
  const typed = '书房 "A" $(touch /tmp/x) \'b\' `c`';
  await page.fill('#tl_label', typed);
  await page.locator('#tl_label').dispatchEvent('change');
  await see.text('tl_message', '');
  await page.fill('#tl_listen', '192.168.1.1:8765');
  await page.locator('#tl_listen').dispatchEvent('change');
  await see.text('tl_listen_verdict', '');
  const kept = JSON.parse(judge(typed, '1', '192.168.1.1:8765')).label;
  assert.notEqual(kept, typed);
  await see.text('tl_label_verdict', `助手会保存为：${kept}`);
  await shot('settings-judged');
  await page.click('#tl_save');
  await see.text('tl_message', '已保存。');
  const saves = () => router.posts.filter((p) => p.params[0] === 'restart');
  await see.that(() => saves().length, 1, 'saves');
  assert.equal(saves()[0].method, 'tarnledger_config.sh');
  assert.deepEqual(saves()[0].fields, {
    tarnledger_enable: '1', tarnledger_label: kept, tarnledger_beacon: '1', tarnledger_listen: '192.168.1.1:8765',
    tarnledger_api: '',
  });
  assert.deepEqual(checks().at(-1).fields, {
    tarnledger_try_label: typed, tarnledger_try_beacon: '1', tarnledger_try_listen: '192.168.1.1:8765', ...KEEP,
  }, 'what was typed, as it was');
  await see.text('tl_registered', `已登记，标签：${kept}`);
  await see.value('tl_label', kept);
  await see.text('tl_label_verdict', '');

  // With the beacon off its address is not judged; an empty label is the default, stored empty.
  await page.fill('#tl_listen', 'nonsense');
  await page.locator('#tl_listen').dispatchEvent('change');
  await see.text('tl_listen_verdict', /^助手不接受这个地址：/);
  await page.locator('#tl_beacon').evaluate((box) => { box.click(); });
  await see.text('tl_listen_verdict', '');
  await page.fill('#tl_label', '');
  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await see.that(() => saves().length, 2, 'saves');
  await see.text('tl_message', '已保存。');
  assert.deepEqual(saves().at(-1).fields, {
    tarnledger_enable: '0', tarnledger_label: '', tarnledger_beacon: '0', tarnledger_listen: 'nonsense', tarnledger_api: '',
  });
  await see.text('tl_listen_verdict', '');
  await see.disabled('tl_once', true);

  await page.locator('#tl_enable').evaluate((box) => { box.click(); });
  await page.click('#tl_save');
  await see.disabled('tl_once', false);
  await page.click('#tl_once');
  await see.text('tl_message', '已请求发送心跳，结果几秒后显示。');
  const once = router.posts.filter((p) => p.params[0] === 'once');
  assert.equal(once.length, 1);
  assert.deepEqual(once[0].fields, {});
  // The message speaks of the heartbeat asked for: it goes when the agent records it.
  router.attempt = attemptFile({ atMs: Date.now(), lastOkMs: Date.now(), nextMs: Date.now() + 5 * MINUTE, zone });
  await see.text('tl_message', '');
  await see.text('tl_last_attempt', /（刚刚）：已接受/);
});

// The agent's verdict on a beacon address names the rule the address breaks, and the page says
// that rule in its own language: the settings as the agent judges them, each rule in each
// language.
test('verdicts: each rule of the beacon address named in the page\'s language', async () => {
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({
      lang, dbus: { ...ENABLED, tarnledger_beacon: '1' }, service: 'running ok', status: statusFile(), attempt: attemptFile(),
    }));
    for (const v of VERDICTS) {
      const verdict = JSON.parse(judge('', '1', v.listen));
      assert.notEqual(verdict.listenError, '', v.listen);
      assert.equal(verdict.listenReason, v.reason, v.listen);
      await page.fill('#tl_listen', v.listen);
      await page.locator('#tl_listen').dispatchEvent('change');
      const said = await see.text('tl_listen_verdict', (shown) => {
        assert.ok(shown.startsWith(REFUSED[language]), shown);
        assert.ok(shown.includes(v[language]), `${shown} names ${v.reason}`);
      });
      assert.equal(occurrences(said, verdict.listenError), 0, 'the rule in the page\'s words, not the agent\'s English');
      await checkLanguage(page, language);
      await shot(`verdict-${v.reason}-${language}`);
    }
  }
});

// Each failure class as the agent recorded it, from the files it wrote when it met that failure:
// the class's name in the headline, its hint, the agent's words once and only behind the details
// control, the attempt's times as the record has them in the router's zone, and the failure in its
// colour.
const CLASS_TEXTS = {
  network: { title: '网络或 DNS', hint: /WAN 连接.*DNS；下面的“检查连接”会逐步检查。.*请在设置里填写“代理服务器”/ },
  proxy: { title: '代理服务器', hint: /^设置里的代理服务器连不上.*CONNECT.*“检查连接”.*清空这一项/ },
  tls: { title: '安全连接（TLS）', hint: /路由器的时钟.*CA 证书包/ },
  signature: { title: '签名被拒绝', hint: /修好之前每次心跳都会被拒绝.*从备份恢复身份/ },
  'not-registered': { title: '账本上没有这个助手', hint: /下次尝试时重新登记/ },
  url: { title: '账本网址不对', hint: /^助手使用的账本网址（.+）不通向账本.*HTTP 404.*请在设置里改正“账本网址”，或清空它/ },
  sequence: { title: '序号被拒绝', hint: /^请马上停止另一台使用这个身份的路由器上的助手/ },
  ledger: { title: '账本返回错误', hint: /每 5 分钟会再试一次/ },
  local: { title: '路由器上的助手出错', hint: /密钥缺失或无法读取/ },
};

for (const [name, kindOf] of FAILURES) {
  test(`failure "${name}" as the agent recorded it: headline, hint, details, colour`, { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
    const { attempt: record, status } = failure(name);
    const c = CLASS_TEXTS[kindOf];
    assert.equal(record.class, kindOf, 'the sample is of its class');
    assert.equal(record.ok, false);
    const { zone } = record;
    await open(freshRouter({
      dbus: { ...ENABLED }, service: 'running ok', status, attempt: record,
      log: `2026/05/20 14:03:08 ${record.type} http=${record.http} ${record.error}\n`,
    }));
    const never = !record.lastOkMs && !status.registered;
    await see.text('tl_notice_title', `${never ? '账本还没有接受过心跳：' : '上次尝试失败：'}${c.title}。`);
    const hinted = await see.text('tl_notice_hint', c.hint);
    assert.doesNotMatch(hinted, /dbus |sed -i|am_settings|helper\.sh|HTTPS_PROXY|custom_settings/, 'no shell command in a hint');
    const kind = expectedKind(record, status);
    await see.attribute('tl_notice', 'class', `tl-notice-${kind}`);
    await see.style('tl_notice', 'backgroundColor', kind === 'bad' ? COLOURS.noticeBad : COLOURS.noticeWarn);
    await see.style('tl_last_attempt', 'color', COLOURS.bad);
    await see.count('img', 0);
    const lastAttempt = await see.text('tl_last_attempt', new RegExp(`^${routerTime(record.atMs, zone)}（`));
    assert.match(lastAttempt, new RegExp(`：失败，${c.title.replace(/[()（）]/g, '.')}`));
    if (record.http) assert.ok(lastAttempt.endsWith(`（HTTP ${record.http}）`), lastAttempt);
    else assert.doesNotMatch(lastAttempt, /HTTP/);
    if (record.lastOkMs) await see.text('tl_last_ok', new RegExp(`^${routerTime(record.lastOkMs, zone)}（`));
    else await see.text('tl_last_ok', '还没有');
    // A record from a single run does not say when the next attempt comes.
    if (!record.nextMs) await see.text('tl_next_attempt', '未知');
    await see.text('tl_address', record.address || status.address);
    await see.text('tl_zone', `本页的时间都是路由器的时间（UTC${zoneName(zone)}），与日志相同。`);
    // The agent's words: behind the details control, shown once when opened.
    await see.visible('tl_details', true);
    await see.visible('tl_notice_agent', false);
    await shot(`failure-${name}`);
    await page.click('#tl_details summary');
    await see.visible('tl_notice_agent', true);
    await see.text('tl_notice_agent', record.error);
    // Never among the page's own words (but where the agent's fixed text is the page's too).
    if (record.error !== c.title) assert.equal(occurrences(await ownWords(page), record.error), 0, 'the agent\'s words only in the details');
    await shot(`failure-${name}-details`);
  });
}

// A sequence refusal as the agent recorded it with the ledger's number: far behind (another
// router went on with this identity), and one number behind (an older counter restored here).
test('a sequence refusal says how far behind this router is, in numbers and in time', { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
  const far = failure('sequence-far');
  const { seq, ledgerSeq } = far.attempt;
  const n = ledgerSeq - seq + 1;
  const days = Math.ceil((n * 5) / 1440);
  assert.ok(n > 1000 && days < 730, `the sample is far behind: ${seq} ${ledgerSeq}`);
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({ lang, dbus: { ...ENABLED }, service: 'running ok', ...far }));
    const hint = {
      'zh-CN': '请马上停止另一台使用这个身份的路由器上的助手：两台同时发送时，这台每次都会被拒绝。' +
        '账本已经接受过这把密钥相同或更大的序号，来自另一台路由器（或者来自这里恢复旧备份之前）。' +
        `账本最后接受的序号是 ${ledgerSeq}，这台路由器发送的是 ${seq}，要到序号 ${ledgerSeq + 1} 才会重新被接受，还差 ${n} 次心跳。` +
        `按每 5 分钟一次心跳，大约要 ${days} 天，前提是没有别的路由器再用这个身份发送。`,
      'zh-TW': '請立即停止另一台使用這個身分的路由器上的助手：兩台同時傳送時，這台每次都會被拒絕。' +
        '帳本已經接受過這把金鑰相同或更大的序號，來自另一台路由器（或者來自這裡還原舊備份之前）。' +
        `帳本最後接受的序號是 ${ledgerSeq}，這台路由器傳送的是 ${seq}，要到序號 ${ledgerSeq + 1} 才會重新被接受，還差 ${n} 次心跳。` +
        `以每 5 分鐘一次心跳計算，大約要 ${days} 天，前提是沒有其他路由器再用這個身分傳送。`,
      en: 'Stop the agent on the other router that uses this identity now: while both send, this router is refused every time. ' +
        'The ledger has already accepted this sequence number or a higher one from this key, sent by another router ' +
        `(or before an old backup was restored here). The ledger last accepted number ${ledgerSeq}; this router sent ${seq}, ` +
        `so it is accepted again only from number ${ledgerSeq + 1}, ${n} heartbeats on. At one heartbeat every 5 minutes that is ` +
        `about ${days} days, once no other router sends with this identity.`,
    }[language];
    await see.text('tl_notice_hint', hint);
    await see.attribute('tl_notice', 'class', 'tl-notice-bad');
    await checkLanguage(page, language);
    await shot(`sequence-far-${language}`);
  }

  // An older counter restored here: the ledger has the very number this router sent.
  const near = failure('sequence');
  assert.equal(near.attempt.ledgerSeq, near.attempt.seq, 'the sample is one number behind');
  const at = near.attempt.seq;
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({ lang, dbus: { ...ENABLED }, service: 'running ok', ...near }));
    const said = {
      'zh-CN': `账本最后接受的序号是 ${at}，这台路由器发送的是 ${at}，只差一个。下一次心跳（序号 ${at + 1}）就会被接受，大约 5 分钟后，` +
        '前提是没有别的路由器再用这个身份发送。',
      'zh-TW': `帳本最後接受的序號是 ${at}，這台路由器傳送的是 ${at}，只差一個。下一次心跳（序號 ${at + 1}）就會被接受，大約 5 分鐘後，` +
        '前提是沒有其他路由器再用這個身分傳送。',
      en: `The ledger last accepted number ${at}; this router sent ${at}, one number behind. Its next heartbeat, number ${at + 1}, ` +
        'passes it in about 5 minutes, once no other router sends with this identity.',
    }[language];
    await see.text('tl_notice_hint', (shown) => assert.ok(shown.endsWith(said), shown));
    await see.attribute('tl_notice', 'class', 'tl-notice-bad');
    await checkLanguage(page, language);
    await shot(`sequence-near-${language}`);
  }

  // Without the ledger's number the page says what it knows, and no scale.
  await open(freshRouter({ dbus: { ...ENABLED }, service: 'running ok', status: far.status, attempt: { ...far.attempt, ledgerSeq: 0 } }));
  await see.text('tl_notice_hint', '请马上停止另一台使用这个身份的路由器上的助手：两台同时发送时，这台每次都会被拒绝。' +
    '账本已经接受过这把密钥相同或更大的序号，来自另一台路由器（或者来自这里恢复旧备份之前）。' +
    '这里每次尝试序号都会加一，超过账本的序号后就会重新被接受。');
});

// Records no agent writes, and members of the wrong type: the page shows what it can and never
// throws (the test fails on any script error of the page).
const ODD = [
  { name: 'class "constructor"', attempt: { class: 'constructor' }, title: /本页面不认识的失败（constructor）/ },
  { name: 'class "__proto__"', attempt: { class: '__proto__' }, title: /本页面不认识的失败（__proto__）/ },
  { name: 'class "toString"', attempt: { class: 'toString' }, title: /本页面不认识的失败（toString）/ },
  { name: 'class "hasOwnProperty"', attempt: { class: 'hasOwnProperty' }, title: /本页面不认识的失败（hasOwnProperty）/ },
  { name: 'class "other"', attempt: { class: 'other' }, title: /本页面不认识的失败（other）/ },
  { name: 'members of other types', attempt: {
    class: { toString: 1 }, error: { toString: 1, valueOf: 1 }, atMs: '12x', http: { valueOf: 1 }, ok: 'false', seq: [], ledgerSeq: {},
    zone: 800, nextMs: { toString: null }, lastOkMs: -5, address: { toString: 1 },
  }, title: /本页面不认识的失败（\?）/ },
  { name: 'members missing', attempt: { type: 'heartbeat', ok: false }, whole: true, title: /本页面不认识的失败（\?）/ },
  { name: 'an own "__proto__" member', attempt: JSON.parse('{"type":"heartbeat","ok":false,"class":"__proto__","__proto__":{"ok":true}}'),
    whole: true, title: /本页面不认识的失败（__proto__）/ },
  { name: 'a zone out of range', attempt: { zone: '+9999', atMs: 8.64e15 + 1 }, title: /^上次尝试失败：网络或 DNS/ },
];

test('odd records: the page shows what it can and never throws', async () => {
  for (const odd of ODD) {
    const attempt = odd.whole ? odd.attempt : attemptFile({ ok: false, http: 0, class: 'network', error: 'x', ...odd.attempt });
    await open(freshRouter({
      dbus: { ...ENABLED }, service: 'running ok', attempt,
      status: statusFile({ seq: { toString: 1 }, beacon: ['x'], registered: 'yes', version: { valueOf: 1 }, api: 5 }),
    }));
    await see.text('tl_notice_title', odd.title);
    await see.text('tl_seq', '—');
    assert.deepEqual(scriptErrors, [], odd.name);
  }
  // The service answering with a state it does not know, and restore answers of any shape.
  await open(freshRouter({ dbus: { ...ENABLED }, service: 'constructor ok', status: statusFile(), attempt: attemptFile() }));
  await see.text('tl_service', '未知');
  await shot('odd-records');
});

test('agent stopped: says so plainly, the last known status stays visible', async () => {
  const beat = Date.now() - 185 * MINUTE;
  await open(freshRouter({
    dbus: { ...ENABLED, tarnledger_label: '客厅路由器' },
    service: 'stopped ok',
    status: statusFile({ lastHeartbeatMs: beat, seq: 57 }),
    attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: 0 }),
    log: LOG + '2026/05/20 17:08:08 stop\n2026/05/20 17:08:08 tarnledger: agent stopped\n',
  }));
  await see.text('tl_notice', /^助手没有在运行/);
  await see.attribute('tl_notice', 'class', 'tl-notice-bad');
  await see.text('tl_service', '未运行');
  await see.style('tl_service', 'color', COLOURS.bad);
  await see.text('tl_last_ok', `${routerTime(beat)}（3 小时前）`);
  await see.text('tl_next_attempt', '未安排（助手没有运行）');
  await see.text('tl_seq', '57');
  await see.text('tl_log', /agent stopped$/);
  await shot('agent-stopped');
});

test('router not answering: every value unknown, what to do, no actions; back when it answers', async () => {
  await open(freshRouter({
    apiDown: true, dbus: { ...ENABLED }, service: 'running ok', status: statusFile(), attempt: attemptFile(), log: LOG,
  }));
  await see.text('tl_notice_title', '路由器没有应答，助手的状态未知。');
  await see.text('tl_notice_hint', /^登录可能已经过期：请重新登录路由器的管理页面/);
  await see.attribute('tl_notice', 'class', 'tl-notice-bad');
  for (const id of ['tl_service', 'tl_address', 'tl_registered', 'tl_last_ok', 'tl_last_attempt', 'tl_next_attempt', 'tl_seq', 'tl_beacon_shown']) {
    await see.text(id, '未知');
  }
  for (const id of ['tl_save', 'tl_once', 'tl_backup', 'tl_restore', 'tl_copy']) await see.disabled(id, true);
  await shot('router-unreachable');

  // The router answers again: the page shows what it says, and the actions come back.
  router.apiDown = false;
  await see.text('tl_notice_title', '运行正常，账本接受了上次心跳。', 15000);
  await see.text('tl_registered', /^已登记/);
  for (const id of ['tl_save', 'tl_once', 'tl_backup', 'tl_restore', 'tl_copy']) await see.disabled(id, false);
});

test('an attempt that is overdue: the agent may be stuck, said instead of "within a minute"', async () => {
  const last = Date.now() - 20 * MINUTE;
  const due = last + 5 * MINUTE;
  await open(freshRouter({
    dbus: { ...ENABLED }, service: 'running ok', status: statusFile({ lastHeartbeatMs: last }),
    attempt: attemptFile({ atMs: last, lastOkMs: last, nextMs: due }), log: LOG,
  }));
  await see.text('tl_notice_title', `本该在 ${routerTime(due)} 进行的尝试没有发生：助手可能卡住了。`);
  await see.text('tl_notice_hint', /^点“保存”重新启动助手/);
  await see.attribute('tl_notice', 'class', 'tl-notice-bad');
  await see.text('tl_next_attempt', `${routerTime(due)}（15 分钟前就该进行，助手可能卡住了）`);
  await see.style('tl_next_attempt', 'color', COLOURS.bad);
  await shot('overdue');
  // Just due (a cycle under way) is not overdue.
  router.attempt = attemptFile({ nextMs: Date.now() - 30000 });
  await see.text('tl_next_attempt', '1 分钟内');
  await see.text('tl_notice_title', '运行正常，账本接受了上次心跳。');
});

test('a message from an earlier action goes when the state it speaks of changes', async () => {
  await open(freshRouter({ dbus: { ...ENABLED }, service: 'running ok', status: statusFile(), attempt: attemptFile() }));
  // "Heartbeat requested" speaks of the attempt asked for: it stays while the service's state
  // changes, and goes once the agent has recorded a new attempt.
  await page.click('#tl_once');
  await see.text('tl_message', '已请求发送心跳，结果几秒后显示。');
  router.service = 'running late';
  await see.text('tl_notice_hint', /路由器时钟还没有校准/);
  await page.waitForTimeout(POLL_WAIT);
  await see.text('tl_message', '已请求发送心跳，结果几秒后显示。');
  router.attempt = attemptFile({ atMs: Date.now(), lastOkMs: Date.now(), nextMs: Date.now() + 5 * MINUTE });
  await see.text('tl_message', '');

  // The service refusing: said, and gone once the agent's state has changed after it.
  router.onceAnswer = 'error';
  await page.click('#tl_once');
  await see.text('tl_message', '没有发送：请先启用助手。');
  await page.waitForTimeout(POLL_WAIT);
  await see.text('tl_message', '没有发送：请先启用助手。');
  router.service = 'stopped ok';
  await see.text('tl_service', '未运行');
  await see.text('tl_message', '');
});

// Long enough for the page to poll the router at least once (every 5 s).
const POLL_WAIT = 6000;

test('clock not set at start: said beside an otherwise healthy state', async () => {
  await open(freshRouter({ dbus: { ...ENABLED }, service: 'running late', status: statusFile({}), attempt: attemptFile({}) }));
  await see.text('tl_notice_title', '运行正常，账本接受了上次心跳。');
  await see.text('tl_notice_hint', /路由器时钟还没有校准/);
});

test('back up identity: downloaded once with a warning, then removed from the router', async () => {
  const taken = Date.UTC(2026, 4, 20, 6, 3, 0);
  await open(freshRouter({
    dbus: { ...ENABLED }, service: 'running ok', status: statusFile({}), attempt: attemptFile({}), backupTaken: taken,
  }));
  await see.text('tl_identity_table', /拿到这个文件的人就能以这台路由器的身份签名/);
  const download = page.waitForEvent('download');
  await page.click('#tl_backup');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'tarnledger-backup-0x5aAeb605-20260520-1403.tar.gz');
  assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'stand-in archive');
  await see.text('tl_identity_message',
    '已下载 2026/05/20 14:03:00 的备份 tarnledger-backup-0x5aAeb605-20260520-1403.tar.gz。里面有私钥，请妥善保管。');
  await see.that(() => Object.keys(router.served), [], 'the router was told to remove it');
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'backup_done').map((p) => p.params), [['backup_done']]);
  await see.text('tl_backup_time', '上次备份：2026/05/20 14:03:00');
  await shot('backup-downloaded');
});

test('restore identity: uploaded through /_upload, asks before replacing another key, says what the ledger will do', async () => {
  const taken = Date.UTC(2026, 4, 1, 2, 0, 0);
  const kept = '/jffs/tarn_ledger/replaced-20260520-140300-2345';
  await open(freshRouter({
    dbus: { ...ENABLED }, service: 'running ok', status: statusFile({}), attempt: attemptFile({}),
    restoreAnswers: [
      ['RESULT=confirm', 'REASON=another-identity', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120', `PRESENT=${ADDRESS}`].join('\t'),
      ['RESULT=restored', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120', `PRESENT=${ADDRESS}`, `REPLACED=${kept}`,
        'LABEL=书房'].join('\t'),
    ],
  }));
  await page.click('#tl_restore');
  await see.text('tl_identity_message', '请先选择备份文件。');
  const archive = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0x00, 0x80, 0x0d, 0x0a, 0x2d, 0x2d]);
  await page.setInputFiles('#tl_restore_file', { name: 'tarnledger-backup.tar.gz', mimeType: 'application/gzip', buffer: archive });
  await page.click('#tl_restore');
  await see.attribute('tl_confirm', 'class', 'tl-open');
  await see.text('tl_confirm_text',
    `这台路由器已经有另一个身份 ${ADDRESS}。恢复会用 ${OTHER}（备份时间 2026/05/01 10:00:00）替换它；` +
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
  await see.text('tl_identity_message',
    `已恢复身份 ${OTHER}，备份时间 2026/05/01 10:00:00，序号 5120。被替换的身份 ${ADDRESS} 保留在路由器的 ${kept} 里。` +
    '如果这把密钥在 2026/05/01 10:00:00 之后还在另一台路由器上发送心跳，账本会拒绝它的心跳，直到这里的序号超过旧路由器的序号。' +
    '安全的顺序是：停止旧路由器上的助手、备份、在这里恢复。');
  assert.equal(router.uploaded.length, 2);
  assert.notEqual(router.uploaded[1], router.uploaded[0], 'a name handed out once');
  assert.deepEqual(router.restored, [archive, archive]);
  assert.deepEqual(router.posts.filter((p) => p.params[0] === 'replace').map((p) => p.params), [['replace']]);
  await see.attribute('tl_confirm', 'class', '');
  await see.text('tl_restored_time', '恢复自 2026/05/01 10:00:00 的备份');
  // Nothing of the archive travelled in a script call.
  for (const p of router.posts) {
    assert.equal(p.params.length, 1, JSON.stringify(p.params));
    assert.ok(Buffer.from(p.params[0]).length <= 14, JSON.stringify(p.params));
  }
  await shot('restore-done');

  // Refusals name the reason and say that nothing changed; so does the script's "busy", and a
  // reason no agent gives ("constructor") is the router's own failure.
  for (const [answer, said] of [
    ['RESULT=refused\tREASON=unsafe', '备份里有不属于备份的内容（路径、链接或文件夹）。'],
    [`RESULT=refused\tREASON=badkey\tADDRESS=${OTHER}\tTAKEN_MS=${taken}`, '备份里的密钥无法用其口令解开，或与地址不符。'],
    ['RESULT=failed\tREASON=local', '路由器无法写入文件，请查看下面的日志。'],
    ['busy', '助手正在启动或停止，请稍后再试。'],
    ['RESULT=refused\tREASON=constructor\t__proto__=x', '路由器无法写入文件，请查看下面的日志。'],
  ]) {
    router.restoreAnswers = [answer];
    await page.click('#tl_restore');
    await see.text('tl_identity_message', `没有恢复：${said}路由器上的文件没有任何改动。`);
  }
  await shot('restore-refused');

  // The upload itself failing: said, and no script call follows.
  router.failUpload = true;
  const calls = router.posts.length;
  await page.click('#tl_restore');
  await see.text('tl_identity_message', /没能发送到路由器/);
  assert.equal(router.posts.slice(calls).filter((p) => p.params[0] === 'restore').length, 0);
  router.failUpload = false;

  // Cancel leaves everything as it was.
  router.restoreAnswers = [['RESULT=confirm', 'REASON=another-identity', `ADDRESS=${OTHER}`, `TAKEN_MS=${taken}`, 'SEQ=5120',
    'PRESENT=unknown'].join('\t')];
  await page.click('#tl_restore');
  await see.attribute('tl_confirm', 'class', 'tl-open');
  await see.text('tl_confirm_text', /已经有另一个身份 \?。/);
  const restores = () => router.posts.filter((p) => p.params[0] === 'restore' || p.params[0] === 'replace').length;
  const sent = restores();
  await page.click('#tl_confirm_cancel');
  await see.attribute('tl_confirm', 'class', '');
  await page.waitForTimeout(300);
  assert.equal(restores(), sent, 'nothing more was sent');

  // Too large to be a backup: refused in the browser, nothing uploaded.
  await page.setInputFiles('#tl_restore_file', { name: 'big.tar.gz', mimeType: 'application/gzip', buffer: Buffer.alloc(70000) });
  const uploads = router.uploaded.length;
  await page.click('#tl_restore');
  await see.text('tl_identity_message', /文件太大/);
  assert.equal(router.uploaded.length, uploads);
});

test('languages: Traditional Chinese for TW firmware, English for any other', async () => {
  const failing = {
    dbus: { ...ENABLED }, service: 'running ok',
    status: statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
    attempt: attemptFile({ ok: false, http: 502, class: 'ledger', error: 'http 502' }),
    log: LOG,
  };
  await open(freshRouter({ lang: 'TW', ...failing }));
  await see.text('tl_notice_title', '上次嘗試失敗：帳本回傳錯誤。');
  await see.text('tl_service', '執行中');
  await see.value('tl_save', '儲存');
  await see.title('軟體中心 - TARN 帳本助手');
  await see.text('tl_back', '返回軟體中心');
  await see.text('#tl_details summary', '詳細資訊：助手的原文');
  await checkLanguage(page, 'zh-TW');

  for (const lang of ['EN', 'DE', '']) {
    await open(freshRouter({ lang, ...failing }));
    await see.text('tl_notice_title', 'The last attempt failed: ledger error.');
    await see.page(() => document.getElementById('tl_notice_agent').textContent, 'http 502');
    await see.text('#tl_details summary', 'Details: the agent\'s own words');
    await see.text('tl_service', 'Running');
    await see.value('tl_once', 'Send heartbeat now');
    await see.text('tl_last_attempt', /\(3 minutes ago\): failed, ledger error \(HTTP 502\)$/);
    await see.text('tl_zone', 'All times on this page are the router\'s (UTC+08:00), as in the log.');
    await see.title('Software Center - TARN Ledger Agent');
    await checkLanguage(page, 'en');
  }

  // Every class, hint and rule in every language, and the same keys in each.
  const gaps = await page.evaluate(() => {
    const found = [];
    const keys = (o) => Object.keys(o).sort().join(' ');
    for (const lang of ['zh-CN', 'zh-TW']) {
      if (keys(tarnLedger.texts[lang]) !== keys(tarnLedger.texts.en)) found.push(`${lang} keys`);
      for (const part of ['classes', 'hints', 'listenReasons', 'durations', 'reasons']) {
        if (keys(tarnLedger.texts[lang][part]) !== keys(tarnLedger.texts.en[part])) found.push(`${lang} ${part}`);
      }
    }
    for (const lang of ['en', 'zh-CN', 'zh-TW']) {
      for (const name of ['network', 'proxy', 'tls', 'signature', 'not-registered', 'url', 'sequence', 'ledger', 'local']) {
        if (!tarnLedger.texts[lang].classes[name] || !tarnLedger.texts[lang].hints[name]) found.push(`${lang} ${name}`);
      }
    }
    return found;
  });
  assert.deepEqual(gaps, []);
});

// Every state in every language, each in a screenshot: the headline in its colour, the page in
// its language.
test('every state in every language', async () => {
  for (const state of states()) {
    for (const [lang, language] of LANGUAGES) {
      await open(routerFor(state, lang));
      await see.attribute('tl_notice', 'class', `tl-notice-${state.kind}`);
      await see.checked('tl_enable', state.enabled !== false);
      if (state.failing) await see.style('tl_last_attempt', 'color', COLOURS.bad);
      if (state.unreachable) await see.disabled('tl_save', true);
      await checkLanguage(page, language);
      await shot(`state-${state.name}-${language}`);
    }
  }
});

test('skins: the page follows sc_skin itself', async () => {
  const seen = new Set();
  for (const [skin, name] of [['', 'asuswrt'], ['rog', 'rog'], ['ROG', 'rog'], ['tuf', 'tuf'], ['ts', 'ts']]) {
    await open(freshRouter({
      skin, dbus: { ...ENABLED, tarnledger_label: '客厅路由器' },
      service: 'running ok', status: statusFile({}), attempt: attemptFile({}), log: LOG,
    }));
    await see.page(() => document.body.className, `tl-skin-${name}`);
    const colours = await see.page(() => {
      const style = (id, prop) => getComputedStyle(document.getElementById(id))[prop];
      return [style('tl_title_box', 'backgroundColor'), style('tl_save', 'backgroundImage'),
        getComputedStyle(document.querySelector('#tl_status_table thead td')).backgroundColor].join(' ');
    }, (shown) => assert.ok(shown));
    if (skin === skin.toLowerCase()) {
      assert.equal(seen.has(colours), false, `${name} has colours of its own`);
      seen.add(colours);
      await shot(`skin-${name}`);
    }
  }
});

// The last 24 hours, from the agent's history file: a healthy day, a flapping one and one with a
// long outage, in each language; the time and the kind of a slot on hover and on a tap; the file
// read again only once the attempt record changed.
test('the last 24 hours: the strip, its line and its tips', async () => {
  const day = days();
  const expected = {
    healthy: { ok: day.healthy.length, failed: 0 },
    flapping: { ok: day.flapping.filter((e) => e.ok).length, failed: day.flapping.filter((e) => !e.ok).length },
    outage: { ok: day.outage.filter((e) => e.ok).length, failed: 72 },
  };
  for (const [name, entries] of Object.entries(day)) {
    for (const [lang, language] of LANGUAGES) {
      const last = entries.at(-1);
      await open(freshRouter({
        lang, dbus: { ...ENABLED }, service: 'running ok', status: statusFile({ lastHeartbeatMs: last.ms }),
        attempt: attemptFile({ atMs: last.ms, lastOkMs: last.ms, nextMs: last.ms + 5 * MINUTE }), log: LOG,
        history: historyFile(entries),
      }));
      await see.text('tl_day_summary', daySummary(entries, language));
      const counts = await stripCounts(page);
      assert.deepEqual(counts, { slots: 288, ...expected[name] }, name);
      await checkLanguage(page, language);
      await shot(`day-${name}-${language}`);
    }
  }

  // Hover: the slot's time and what ran in it; off the strip the tip goes.
  const entries = day.flapping;
  const last = entries.at(-1);
  await open(freshRouter({
    lang: 'EN', dbus: { ...ENABLED }, service: 'running ok', status: statusFile({ lastHeartbeatMs: last.ms }),
    attempt: attemptFile({ atMs: last.ms, lastOkMs: last.ms, nextMs: last.ms + 5 * MINUTE }), history: historyFile(entries),
  }));
  await see.text('tl_day_summary', daySummary(entries, 'en'));
  const bad = entries.find((e) => !e.ok && e.kind === 'ledger');
  await pointAtSlot(page, slotOf(bad.ms));
  await see.visible('tl_day_tip', true);
  await see.text('tl_day_tip', tipOfFailure(bad, 'en'));
  await shot('day-tip-hover-en');
  const good = entries.find((e) => e.ok);
  await pointAtSlot(page, slotOf(good.ms));
  await see.text('tl_day_tip', `${routerTime(good.ms)} heartbeat: accepted (HTTP 200)`);
  await pointAtSlot(page, 0);
  await see.text('tl_day_tip', /^\d{4}\/\d\d\/\d\d \d\d:\d\d–\d\d:\d\d: no attempt$/);
  await page.mouse.move(5, 5);
  await see.visible('tl_day_tip', false);

  // A tap (a touch screen's click) keeps the tip until the next tap elsewhere.
  const point = await pointAtSlot(page, slotOf(bad.ms));
  await page.mouse.click(point.x, point.y);
  await page.mouse.move(5, 5);
  await see.text('tl_day_tip', tipOfFailure(bad, 'en'));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
  const other = entries.find((e) => !e.ok && e.kind === 'proxy');
  // Laid out again for a touch screen (no scroll bar): the slot where it is now.
  const touch = await slotPoint(page, slotOf(other.ms));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [touch] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  // A finger is wider than a slot: the browser's tap lands within one slot of its middle.
  const near = entries.filter((e) => Math.abs(slotOf(e.ms) - slotOf(other.ms)) <= 1)
    .map((e) => (e.ok ? `${routerTime(e.ms)} heartbeat: accepted (HTTP 200)` : tipOfFailure(e, 'en')));
  assert.equal(near.length, 3);
  await see.text('tl_day_tip', (shown) => assert.ok(near.includes(shown), shown));
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
  await cdp.detach();
  await shot('day-tip-tap-en');
  await page.mouse.click(5, 5);
  await see.visible('tl_day_tip', false);

  // Read again only when the attempt record changed.
  const reads = router.historyReads, polls = router.attemptReads;
  await eventually(() => router.attemptReads, (n) => assert.ok(n >= polls + 2, `${n - polls} polls`), 3 * POLL_WAIT);
  assert.equal(router.historyReads, reads, 'not read again while the record stays');
  const now = Date.now();
  router.history = historyFile([...entries, { ms: now, type: 'heartbeat', ok: false, kind: 'tls', http: 0 }]);
  router.attempt = attemptFile({ atMs: now, ok: false, http: 0, class: 'tls', error: 'x', lastOkMs: last.ms, nextMs: now + 5 * MINUTE });
  await see.text('tl_day_summary', new RegExp(`; last failure ${routerTime(now)} \\(secure connection \\(TLS\\)\\)\\.$`));
  assert.equal(router.historyReads, reads + 1);
});

// The ledger URL and the proxy: judged by the agent before they are saved, a refused one not
// saved; the saved proxy never read by the page (only as the script shows it, masked) and sent
// back only when it was changed.
test('settings: the ledger URL and the proxy, judged; the proxy\'s password never on the page', async () => {
  const secret = 's3cret-Pw';
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({
      lang, dbus: { ...ENABLED, tarnledger_proxy: `http://tarn:${secret}@proxy.lan:3128` },
      service: 'running ok', status: statusFile(), attempt: attemptFile(), log: LOG,
    }));
    await see.value('tl_proxy', 'http://tarn:***@proxy.lan:3128');
    await page.fill('#tl_api', 'https://example.com/agent-ledger/api');
    await page.locator('#tl_api').dispatchEvent('change');
    await see.text('tl_api_verdict', {
      'zh-CN': /^助手不接受这个网址：/, 'zh-TW': /^助手不接受這個網址：/, en: /^Not accepted by the agent: it takes only the default ledger/,
    }[language]);
    await page.fill('#tl_proxy', 'ftp://proxy.lan:21');
    await page.locator('#tl_proxy').dispatchEvent('change');
    await see.text('tl_proxy_verdict', {
      'zh-CN': '助手不接受这个代理服务器：协议必须是 http、https、socks4、socks4a、socks5 或 socks5h。',
      'zh-TW': '助手不接受這個代理伺服器：協定必須是 http、https、socks4、socks4a、socks5 或 socks5h。',
      en: 'Not accepted by the agent: the scheme must be http, https, socks4, socks4a, socks5 or socks5h.',
    }[language]);
    await checkLanguage(page, language);
    await shot(`settings-url-proxy-refused-${language}`);
    assert.ok(!(await page.content()).includes(secret), 'the password is nowhere on the page');
  }
  for (const read of router.apiReads) assert.ok(!'tarnledger_proxy'.startsWith(read), `the page read ${read}`);

  // Refused: not saved, and said why.
  const saves = () => router.posts.filter((p) => p.params[0] === 'restart');
  await page.click('#tl_save');
  await see.text('tl_message', 'Not saved: the agent does not accept the ledger URL.');
  await page.fill('#tl_api', '');
  await page.click('#tl_save');
  await see.text('tl_message', 'Not saved: the agent does not accept the proxy server.');
  // A changed proxy that still holds the mask: its password must be typed again.
  await page.fill('#tl_proxy', 'http://tarn:***@proxy.lan:8080');
  const asked = router.posts.length;
  await page.click('#tl_save');
  await see.text('tl_message', /^Not saved: the proxy server's password shows as \*\*\* once saved/);
  assert.equal(router.posts.length, asked, 'nothing asked of the router');
  assert.equal(saves().length, 0);

  // Saved as typed once the agent takes it; shown masked from then on.
  await page.fill('#tl_proxy', 'http://tarn:n3w-Pw@proxy.lan:8080');
  await page.fill('#tl_api', 'http://127.0.0.1:8080/');
  await page.click('#tl_save');
  await see.text('tl_message', 'Saved.');
  assert.deepEqual(saves().at(-1).fields, {
    tarnledger_enable: '1', tarnledger_label: '', tarnledger_beacon: '0', tarnledger_listen: '',
    tarnledger_api: 'http://127.0.0.1:8080', tarnledger_proxy: 'http://tarn:n3w-Pw@proxy.lan:8080',
  });
  await see.value('tl_proxy', 'http://tarn:***@proxy.lan:8080');
  await see.value('tl_api', 'http://127.0.0.1:8080');
  await shot('settings-url-proxy-saved-en');
  // Saved again without a change: the proxy stays as the router has it.
  await page.click('#tl_save');
  await see.that(() => saves().length, 2, 'saves');
  assert.equal('tarnledger_proxy' in saves().at(-1).fields, false);
  // Opened again: the proxy as the script shows it.
  await open(router);
  await see.value('tl_proxy', 'http://tarn:***@proxy.lan:8080');
  await see.value('tl_api', 'http://127.0.0.1:8080');
  assert.ok(!(await page.content()).includes('n3w-Pw'));
  // Emptied: no proxy.
  await page.fill('#tl_proxy', '');
  await page.click('#tl_save');
  await see.that(() => saves().length, 3, 'saves');
  assert.equal(saves().at(-1).fields.tarnledger_proxy, '');
  await see.attribute('tl_proxy', 'placeholder', 'none: the router connects directly');
});

// The connection check, the agent's own against servers of the test: each step as it ends, the
// first failure's hint, the agent's words behind a details control.
const CHECKS = [
  { name: 'passed', ledger: { status: 200 }, results: ['ok', 'ok', 'ok', 'ok', 'ok', 'ok'],
    title: '所有步骤都通过了：路由器能连上账本。' },
  { name: 'refused-port', refused: true, results: ['ok', 'ok', 'ok', 'failed', 'skipped', 'skipped'],
    title: '检查在“连接到账本”失败：网络或 DNS。', hint: /^路由器没有连上账本。请检查 WAN 连接/ },
  { name: 'ledger-404', ledger: { status: 404 }, results: ['ok', 'ok', 'ok', 'ok', 'ok', 'failed'],
    title: '检查在“账本的应答”失败：账本网址不对。', hint: /^账本网址不通向账本的接口/ },
  { name: 'ledger-503', ledger: { status: 503 }, results: ['ok', 'ok', 'ok', 'ok', 'ok', 'failed'],
    title: '检查在“账本的应答”失败：账本返回错误。', hint: /过几分钟再检查一次/ },
  { name: 'proxy-refuses', proxy: true, results: ['ok', 'ok', 'ok', 'failed', 'skipped', 'skipped'],
    title: '检查在“连接到账本”失败：代理服务器。', hint: /^设置里的代理服务器连不上/ },
  { name: 'clock-off', ledger: { status: 200, dateOffsetMs: -3 * 24 * 60 * MINUTE }, results: ['ok', 'failed', 'ok', 'ok', 'ok', 'ok'],
    title: '检查在“路由器时钟”失败：路由器时钟。', hint: /系统管理 - 系统设置.*NTP/ },
];
const MARKS = { ok: '✓', failed: '✗', skipped: '–' };

// Runs a check on a router that has none yet: once it ends, the checklist and its title.
async function runCheck(title) {
  fs.rmSync(CHECK_OUT, { force: true });
  await page.click('#tl_check');
  await see.text('tl_check_title', title, 60000);
  await see.disabled('tl_check', false);
}

test('connection check: each step of the agent\'s check, the first failure\'s hint', async () => {
  for (const c of CHECKS) {
    const ledger = c.ledger ? await standInLedger(c.ledger) : null;
    const proxy = c.proxy ? await refusingProxy() : null;
    const api = ledger ? ledger.url : c.refused ? await refusedPort() : '';
    await open(freshRouter({
      dbus: { ...ENABLED, ...(api ? { tarnledger_api: api } : {}), ...(proxy ? { tarnledger_proxy: proxy.url } : {}) },
      service: 'running ok', status: statusFile(), attempt: attemptFile(),
    }));
    await runCheck(c.title);
    const marks = await page.locator('#tl_check_steps .tl-step-mark').allInnerTexts();
    assert.deepEqual(marks, c.results.map((r) => MARKS[r]), c.name);
    if (c.hint) await see.text('tl_check_hint', c.hint);
    await see.text('tl_check_time', /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d 的检查$/);
    const failedAt = c.results.indexOf('failed');
    if (failedAt >= 0) {
      const step = page.locator('#tl_check_steps li').nth(failedAt);
      await see.visible(`#tl_check_steps li:nth-child(${failedAt + 1}) .tl-step-detail`, false);
      await step.locator('summary').click();
      const detail = await step.locator('.tl-step-detail').innerText();
      const file = JSON.parse(fs.readFileSync(CHECK_OUT, 'utf8'));
      assert.equal(detail, file.steps[failedAt].detail);
    }
    await shot(`check-${c.name}`);
    await ledger?.close();
    await proxy?.close();
  }

  // In every language, with the last check shown when the page opens again.
  const ledger = await standInLedger({ status: 404 });
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({ lang, dbus: { ...ENABLED, tarnledger_api: ledger.url }, service: 'running ok',
      status: statusFile(), attempt: attemptFile() }));
    await runCheck({
      'zh-CN': '检查在“账本的应答”失败：账本网址不对。', 'zh-TW': '檢查在「帳本的回應」失敗：帳本網址不對。',
      en: 'The check failed at "The ledger\'s answer": wrong ledger URL.',
    }[language]);
    await checkLanguage(page, language);
    await shot(`check-ledger-404-${language}`);
  }
  await open(router);
  await see.text('tl_check_title', 'The check failed at "The ledger\'s answer": wrong ledger URL.');
  await see.text('tl_check_time', /^check of \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d$/);
  await ledger.close();
});

test('diagnostics: downloaded once under a clear name, then removed from the router', async () => {
  for (const [lang, language] of LANGUAGES) {
    await open(freshRouter({ lang, dbus: { ...ENABLED }, service: 'running ok', status: statusFile(), attempt: attemptFile() }));
    const download = page.waitForEvent('download');
    await page.click('#tl_diagnose');
    const file = await download;
    assert.match(file.suggestedFilename(), /^tarnledger-diagnostics-0x5aAeb605-\d{8}-\d{4}\.txt$/);
    const text = fs.readFileSync(await file.path(), 'utf8');
    assert.ok(text.startsWith('== add-on\nadd-on: tarnledger 1.0.0 on SoftCenter\n'), text.slice(0, 100));
    assert.match(text, /\ntarn_ledger diagnostics\n/);
    await see.text('tl_diagnose_message', {
      'zh-CN': `已下载为 ${file.suggestedFilename()}。`, 'zh-TW': `已下載為 ${file.suggestedFilename()}。`,
      en: `Downloaded as ${file.suggestedFilename()}.`,
    }[language]);
    await see.that(() => Object.keys(router.served), [], 'the router was told to remove it');
    await checkLanguage(page, language);
    await shot(`diagnostics-${language}`);
  }
});
