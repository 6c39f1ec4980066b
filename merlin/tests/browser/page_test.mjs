// The plain Merlin add-on's page in headless Chromium, on a model router (../harness.py serve):
// the package installed by its own installer beside another add-on, the page mounted as a user
// page with its tab in the bind-mounted menu, served by the model of the firmware's web server
// (platform/firmware.py: <% get_custom_settings(); %> and <% nvram_get(...); %> filled in,
// start_apply.htm replacing custom_settings.txt whole and handing action_script to rc, which runs
// the service-event hook, so the add-on's own service script answers the page), and stand-ins of
// the firmware's scripts and style sheets (platform/www/).
//
// The states the page shows come from the files the agent and the service write into the
// add-on's folder in RAM (/user/tarnledger/); each failure class from the files the real agent
// wrote when it met that failure ($TARN_ATTEMPT_SAMPLES, as for the SoftCenter page). With
// TARN_LEDGER_BIN the package holds the host build's agent (the backup needs it), else the
// stand-in agent of the script tests.
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openBrowser } from '../../../tests/browser/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-merlin-page-shots'));
const REAL_AGENT = process.env.TARN_LEDGER_BIN;
const SAMPLES = process.env.TARN_ATTEMPT_SAMPLES;
const ADDRESS = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
const MINUTE = 60000;
const OTHER = 'otheraddon_enable 1\notheraddon_server 10.0.0.5:53\notheraddon_version 2.1\n';
// A ledger nobody answers on: the real agent never leaves the machine.
const OURS = 'tarnledger_api http://127.0.0.1:9\n';

let router;       // {url, root, model, page} of the model router
let server;
let answers;      // the model router's answers to our commands
let work;
let context;
let page;
const scriptErrors = [];

const ram = (name) => path.join(router.root, 'tmp/var/wwwext/tarnledger', name);
const settingsFile = () => path.join(router.root, 'jffs/addons/custom_settings.txt');
const readSettings = () => fs.readFileSync(settingsFile(), 'utf8');

function command(line) {
  server.stdin.write(`${line}\n`);
  return new Promise((resolve) => answers.once('line', resolve));
}

function sample(name, kind) {
  return JSON.parse(fs.readFileSync(path.join(SAMPLES, `${name}.${kind}.json`), 'utf8'));
}

function statusFile(fields) {
  return {
    module: 'tarn_ledger', version: '1.0.0', address: ADDRESS, registered: true, seq: 42,
    lastHeartbeatMs: Date.now() - 3 * MINUTE, lastOK: true, lastHTTP: 200, lastError: '', beacon: 'off',
    api: 'https://ledger.tarn.network/agent-ledger/api', ...fields,
  };
}

function attemptFile(fields) {
  const last = Date.now() - 3 * MINUTE;
  return {
    address: ADDRESS, type: 'heartbeat', atMs: last, ok: true, http: 200, class: '', error: '', lastOkMs: last,
    startedMs: last - 60 * MINUTE, nextMs: last + 5 * MINUTE, ...fields,
  };
}

const LOG = [
  '2026/05/20 14:03:07 tarnledger: agent started (supervisor 2345)',
  '2026/05/20 14:03:07 tarn_ledger 1.0.0 start',
  '2026/05/20 14:03:08 register http=200 seq=1',
  '2026/05/20 14:03:08 heartbeat http=200 seq=2',
].join('\n') + '\n';

// The router as a scene needs it: the agent stopped, the settings (the other add-on's first), the
// language, and the files in the add-on's folder in RAM (null removes one).
async function scene({ lang = 'CN', settings = '', service = 'disabled ok', files = {} } = {}) {
  await command('stop');
  fs.writeFileSync(settingsFile(), OTHER + OURS + settings);
  fs.mkdirSync(path.join(router.model, 'nvram'), { recursive: true });
  fs.writeFileSync(path.join(router.model, 'nvram/preferred_lang'), lang);
  const [state, clock] = service.split(' ');
  const all = {
    'tarnledger_service.json': { module: 'tarnledger', version: '1.0.0', state, clock },
    'tarnledger_status.json': null, 'tarnledger_status.attempt.json': null, 'tarnledger_log.cab': null,
    'tarnledger_check.json': null, ...files,
  };
  for (const [name, content] of Object.entries(all)) {
    if (content === null) fs.rmSync(ram(name), { force: true });
    else fs.writeFileSync(ram(name), typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  }
}

async function open() {
  await page.goto(`${router.url}/${router.page}`);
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

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-merlin-page-'));
  const args = [path.join(here, '../harness.py'), 'serve', work, ...(REAL_AGENT ? [REAL_AGENT] : [])];
  server = spawn('python3', args, { stdio: ['pipe', 'pipe', 'inherit'] });
  answers = readline.createInterface({ input: server.stdout });
  const line = await new Promise((resolve, reject) => {
    answers.once('line', resolve);
    server.once('exit', (code) => reject(new Error(`the model router ended (${code})`)));
  });
  router = JSON.parse(line);
  ({ context, page } = await openBrowser(path.join(work, 'chromium'), { width: 1200, height: 900 }, scriptErrors));
  // Logged in to the router's web interface, as an admin who opens the page is.
  await context.addCookies([{ name: 'asus_token', value: router.token, url: router.url }]);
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

test('fresh install: in the firmware\'s frame under Tools, disabled, restore explained for SSH', async () => {
  await scene();
  await open();
  assert.equal(await page.locator('.tab_clicked').innerText(), 'TARN Ledger');
  assert.equal(await page.locator('.menu_clicked').innerText(), 'Tools');
  assert.equal(await page.title(), 'TARN 账本代理');
  assert.match(await text('tl_notice'), /代理未启用/);
  assert.equal(await text('tl_service'), '未启用');
  assert.equal(await text('tl_version'), 'v1.0.0');
  assert.equal(await page.locator('#tl_enable_off').isChecked(), true);
  assert.equal(await page.locator('#tl_listen').getAttribute('placeholder'), '192.168.50.1:8765');
  assert.equal(await text('tl_next_attempt'), '未安排（代理没有运行）');
  assert.match(await text('tl_identity_table'), /通过 SSH 恢复/);
  assert.match(await text('tl_restore_command'), /^sh \/jffs\/addons\/tarnledger\/tarnledger\.sh restore \/tmp\/BACKUP\.tar\.gz$/m);
  assert.equal(await page.locator('#tl_restore_file').count(), 0, 'no upload on plain Merlin');
  await shot('merlin-fresh-install');
});

test('states: waiting for the clock, starting, healthy, clock late, stopped', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  const enabled = 'tarnledger_enable 1\ntarnledger_label %E5%AE%A2%E5%8E%85%E8%B7%AF%E7%94%B1%E5%99%A8\n';
  await scene({ settings: enabled, service: 'clock ok' });
  await open();
  assert.match(await text('tl_notice'), /正在等待路由器时钟校准/);
  assert.equal(await text('tl_next_attempt'), '路由器时钟校准后（最多 2 分钟）');
  await shot('merlin-waiting-for-clock');

  await scene({ settings: enabled, service: 'running ok',
    files: { 'tarnledger_status.attempt.json': attemptFile({ type: '', atMs: 0, ok: false, http: 0, lastOkMs: 0, nextMs: Date.now() }) } });
  await open();
  assert.match(await text('tl_notice'), /正在进行首次尝试/);
  await shot('merlin-starting');

  await scene({ settings: enabled, service: 'running ok', files: {
    'tarnledger_status.json': statusFile({ lastHeartbeatMs: beat }),
    'tarnledger_status.attempt.json': attemptFile({ atMs: beat, lastOkMs: beat, nextMs: beat + 5 * MINUTE }),
    'tarnledger_log.cab': LOG,
  } });
  await open();
  assert.equal(await text('tl_notice'), '运行正常，账本接受了上次心跳。');
  assert.equal(await text('tl_registered'), '已登记，标签：客厅路由器');
  assert.equal(await page.inputValue('#tl_label'), '客厅路由器');
  assert.equal(await text('tl_last_attempt'), `${shanghai(beat)}（3 分钟前）：已接受（HTTP 200）`);
  assert.equal(await text('tl_next_attempt'), `${shanghai(beat + 5 * MINUTE)}（2 分钟后）`);
  assert.equal(await text('tl_log'), LOG.trimEnd());
  await shot('merlin-registered-healthy');

  await scene({ settings: enabled, service: 'running late', files: {
    'tarnledger_status.json': statusFile({}), 'tarnledger_status.attempt.json': attemptFile({}) } });
  await open();
  assert.match(await text('tl_notice_hint'), /路由器时钟还没有校准/);

  await scene({ settings: enabled, service: 'stopped ok', files: {
    'tarnledger_status.json': statusFile({ lastHeartbeatMs: beat, seq: 57 }),
    'tarnledger_status.attempt.json': attemptFile({ atMs: beat, lastOkMs: beat, nextMs: 0 }),
    'tarnledger_log.cab': LOG + '2026/05/20 17:08:08 stop\n2026/05/20 17:08:08 tarnledger: agent stopped\n',
  } });
  await open();
  assert.match(await text('tl_notice'), /代理没有在运行/);
  assert.equal(await text('tl_seq'), '57');
  await shot('merlin-agent-stopped');
});

// Each failure class as the agent recorded it; the hints name Merlin's own commands.
const CLASSES = [
  { name: 'network', title: '网络或 DNS', hint: /\. \/usr\/sbin\/helper\.sh; am_settings_set tarnledger_proxy http:\/\/主机:端口/ },
  { name: 'proxy', title: '代理服务器', hint: /tarnledger_proxy in \/jffs\/addons\/custom_settings\.txt.*sed -i/ },
  { name: 'tls', title: '安全连接（TLS）', hint: /路由器的时钟.*CA 证书包/ },
  { name: 'signature', title: '签名被拒绝', hint: /从备份恢复身份/ },
  { name: 'not-registered', title: '账本上没有这个代理', hint: /下次尝试时重新登记/ },
  { name: 'sequence', title: '序号被拒绝', hint: /停止旧代理、备份、在这里恢复/ },
  { name: 'ledger', title: '账本返回错误', hint: /每 5 分钟会再试一次/ },
  { name: 'local', title: '路由器上的代理出错', hint: /密钥缺失或无法读取/ },
];

for (const c of CLASSES) {
  test(`failure "${c.name}" as the agent recorded it`, { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
    const record = sample(c.name, 'attempt');
    const status = sample(c.name, 'status');
    assert.equal(record.class, c.name, 'the sample is of its class');
    await scene({ settings: 'tarnledger_enable 1\n', service: 'running ok', files: {
      'tarnledger_status.json': status, 'tarnledger_status.attempt.json': record,
      'tarnledger_log.cab': `2026/05/20 14:03:08 heartbeat http=${record.http} ${record.error}\n`,
    } });
    await open();
    const never = !record.lastOkMs && !status.registered;
    assert.equal(await text('tl_notice_title'), `${never ? '代理还没有连上过账本：' : '上次尝试失败：'}${c.title}。`);
    assert.match(await text('tl_notice_hint'), c.hint);
    assert.ok((await text('tl_last_attempt')).startsWith(`${shanghai(record.atMs)}（`));
    await shot(`merlin-failure-${c.name}`);
  });
}

test('Apply: the agent judges what is typed first; then the settings posted back whole, ours changed and encoded', async () => {
  await scene({ settings: 'tarnledger_enable 0\n' });
  await open();
  await page.check('#tl_enable');
  await page.fill('#tl_label', '书房 50% "B"');
  await page.check('#tl_beacon');
  await page.fill('#tl_listen', '192.168.050.1:8765');
  // Judged when saved, not while typed (each check is a write to the router's flash).
  assert.equal(await text('tl_label_verdict'), '');
  await page.click('#tl_save');
  // The agent refuses the beacon address: nothing saved, its reason beside the field.
  await page.waitForFunction(() => /没有保存/.test(document.getElementById('tl_message').textContent), null,
    { timeout: 90000 });
  assert.equal(await text('tl_message'), '没有保存：代理不接受这个信标地址。');
  assert.match(await text('tl_listen_verdict'), /beacon listen must be a LAN IPv4 address on port 8765/);
  assert.equal(readSettings(), OTHER + OURS + 'tarnledger_enable 0\n', 'nothing saved, what was typed taken out again');
  const rc = () => fs.readFileSync(path.join(router.model, 'rc.log'), 'utf8');
  assert.match(rc(), /^service-event start tarnledgercheck -> 0$/m);
  assert.doesNotMatch(rc(), /^service-event restart tarnledger /m);
  await shot('merlin-settings-refused');

  // A beacon address the agent takes: saved, the label as the agent keeps it.
  await page.fill('#tl_listen', '192.168.1.1:8765');
  await page.click('#tl_save');
  await page.waitForFunction(() => /^已保存/.test(document.getElementById('tl_message').textContent), null,
    { timeout: 90000 });
  assert.equal(await text('tl_message'), '已保存。');
  assert.equal(await text('tl_listen_verdict'), '');
  assert.equal(await page.inputValue('#tl_label'), '书房 50% B');
  assert.equal(readSettings(), OTHER + OURS + 'tarnledger_enable 1\ntarnledger_label 书房%2050%25%20B\n' +
    'tarnledger_beacon 1\ntarnledger_listen 192.168.1.1:8765\n');
  assert.match(rc(), /^service-event restart tarnledger -> 0$/m);
  await page.waitForFunction(() => document.getElementById('tl_service').textContent === '运行中', null, { timeout: 20000 });
  await shot('merlin-saved-verdict');

  // Read back as the web server hands it to the page, with the verdict on what is saved.
  await open();
  assert.equal(await page.inputValue('#tl_label'), '书房 50% B');
  assert.equal(await text('tl_listen_verdict'), '');

  // A save that would not fit the router's 8 KB of add-on settings is not posted.
  const applies = () => fs.readFileSync(path.join(router.model, 'apply.log'), 'utf8').split('\n').length;
  fs.writeFileSync(settingsFile(), OTHER + OURS + 'tarnledger_enable 1\n' +
    Array.from({ length: 3 }, (_, i) => `otheraddon_blob${i} ${'x'.repeat(2800)}\n`).join(''));
  await open();
  const posted = applies();
  await page.fill('#tl_label', '客厅');
  await page.click('#tl_save');
  await page.waitForFunction(() => /8 KB/.test(document.getElementById('tl_message').textContent), null, { timeout: 30000 });
  assert.match(await text('tl_message'), /^没有保存：路由器把所有插件的设置存放在 8 KB/);
  assert.equal(applies(), posted, 'nothing posted');

  // A cycle now: rc runs service-event start tarnledgeronce; the service answers.
  fs.writeFileSync(settingsFile(), OTHER + OURS + 'tarnledger_enable 1\n');
  await open();
  await page.click('#tl_once');
  await page.waitForFunction(() => /已请求发送心跳/.test(document.getElementById('tl_message').textContent), null,
    { timeout: 60000 });
  assert.match(rc(), /^service-event start tarnledgeronce -> 0$/m);
});

test('back up identity: fetched once from the add-on\'s folder in RAM, then removed', { skip: !REAL_AGENT && 'the stand-in agent makes no backups' }, async () => {
  await scene({ settings: 'tarnledger_enable 1\n', service: 'running ok' });
  // The identity: made by the service when it starts the agent.
  await open();
  await page.click('#tl_save');
  await page.waitForFunction(() => document.getElementById('tl_message').textContent === '已保存。', null, { timeout: 90000 });
  const download = page.waitForEvent('download', { timeout: 90000 });
  await page.click('#tl_backup');
  const file = await download;
  assert.match(file.suggestedFilename(), /^tarnledger-backup-0x[0-9a-fA-F]{8}-\d{8}-\d{4}\.tar\.gz$/);
  assert.deepEqual([...fs.readFileSync(await file.path()).subarray(0, 2)], [0x1f, 0x8b]);
  await page.waitForFunction(() => /已下载/.test(document.getElementById('tl_identity_message').textContent), null,
    { timeout: 60000 });
  const served = () => fs.readdirSync(path.dirname(ram('x'))).filter((n) => n.startsWith('tarnledger_backup_'));
  for (let i = 0; i < 100 && served().length; i++) await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(served(), [], 'the router removed it');
  assert.match(readSettings(), /^tarnledger_backup_ms \d{13}$/m);
  assert.match(await text('tl_backup_time'), /^上次备份：/);
  await shot('merlin-backup-downloaded');
});

test('languages: Traditional Chinese for TW firmware, English for any other', async () => {
  const failing = {
    settings: 'tarnledger_enable 1\n', service: 'running ok', files: {
      'tarnledger_status.json': statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
      'tarnledger_status.attempt.json': attemptFile({ ok: false, http: 502, class: 'ledger', error: 'http 502' }),
      'tarnledger_log.cab': LOG,
    },
  };
  await scene({ lang: 'TW', ...failing });
  await open();
  assert.equal(await text('tl_notice_title'), '上次嘗試失敗：帳本回傳錯誤。');
  assert.equal(await page.title(), 'TARN 帳本代理');
  assert.equal(await page.locator('#tl_save').inputValue(), '儲存');
  assert.match(await text('tl_identity_table'), /透過 SSH 還原/);
  await shot('merlin-language-zh-TW');

  for (const lang of ['EN', 'DE', '']) {
    await scene({ lang, ...failing });
    await open();
    assert.equal(await text('tl_notice_title'), 'The last attempt failed: ledger error.');
    assert.equal(await page.title(), 'TARN Ledger Agent');
    assert.equal(await text('tl_service'), 'Running');
    assert.match(await text('tl_identity_table'), /restore it over SSH/);
  }
  await shot('merlin-language-en');
});
