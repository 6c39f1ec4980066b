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
// stand-in agent of the script tests. Every check waits for what it checks
// (../../../tests/browser/expect.mjs); screenshots of every state in each language, English
// included, go to the screenshot directory.
// Usage: node page_test.mjs [screenshot directory]
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openBrowser } from '../../../tests/browser/chromium.mjs';
import { expectOn } from '../../../tests/browser/expect.mjs';
import {
  ADDRESS, COLOURS, FAILURES, LANGUAGES, LOG, MINUTE, REFUSED, SAMPLES, VERDICTS, attemptFile, checkLanguage, daySummary,
  days, expectedKind, failure, historyFile, pointAtSlot, routerTime, slotOf, states, statusFile, stripCounts, tipOfFailure,
  zoneName,
} from '../../../tests/browser/states.mjs';
import { refusedPort, refusingProxy, standInLedger } from '../../../tests/browser/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(process.argv[2] || path.join(os.tmpdir(), 'tarn-ledger-merlin-page-shots'));
const REAL_AGENT = process.env.TARN_LEDGER_BIN;
const AGENT = REAL_AGENT || path.resolve(here, '../../../tests/addon/stubs/tarn-ledger');
const OTHER = 'otheraddon_enable 1\notheraddon_server 10.0.0.5:53\notheraddon_version 2.1\n';
// A ledger nobody answers on: the real agent never leaves the machine.
const OURS = 'tarnledger_api http://127.0.0.1:9\n';

let router;       // {url, root, model, page} of the model router
let server;
let answers;      // the model router's answers to our commands
let work;
let context;
let page;
let see;
const scriptErrors = [];

const ram = (name) => path.join(router.root, 'tmp/var/wwwext/tarnledger', name);
const settingsFile = () => path.join(router.root, 'jffs/addons/custom_settings.txt');
const readSettings = () => fs.readFileSync(settingsFile(), 'utf8');

function command(line) {
  server.stdin.write(`${line}\n`);
  return new Promise((resolve) => answers.once('line', resolve));
}

// The agent's verdict on settings, as the service writes it into tarnledger_check.json.
function judge(listen) {
  const out = spawnSync(AGENT, ['config', '--check', '1', '--label=', '--beacon', '1', `--listen=${listen}`], { encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout;
}

// The router as a scene needs it: the agent stopped, the settings (the other add-on's first; the
// ledger URL nobody answers on unless `api` names another, '' none), the language, and the files
// in the add-on's folder in RAM (null removes one; the service's own file removed, the router
// does not answer the page).
async function scene({ lang = 'CN', settings = '', service = 'disabled ok', files = {}, api } = {}) {
  await command('stop');
  const ours = api === undefined ? OURS : api ? `tarnledger_api ${api}\n` : '';
  fs.writeFileSync(settingsFile(), OTHER + ours + settings);
  fs.mkdirSync(path.join(router.model, 'nvram'), { recursive: true });
  fs.writeFileSync(path.join(router.model, 'nvram/preferred_lang'), lang);
  const [state, clock] = service.split(' ');
  const all = {
    'tarnledger_service.json': { module: 'tarnledger', version: '1.0.0', state, clock },
    'tarnledger_status.json': null, 'tarnledger_status.attempt.json': null, 'tarnledger_log.cab': null,
    'tarnledger_check.json': null, 'tarnledger_status.history.json': null, 'tarnledger_connection.json': null, ...files,
  };
  for (const [name, content] of Object.entries(all)) write(name, content);
}

function write(name, content) {
  if (content === null) fs.rmSync(ram(name), { force: true });
  else fs.writeFileSync(ram(name), typeof content === 'string' ? content : JSON.stringify(content, null, 2));
}

const ENABLED = 'tarnledger_enable 1\n';

// The scene for one of the shared states.
function sceneFor(state, lang = 'CN') {
  const files = {
    'tarnledger_status.json': state.status || null, 'tarnledger_status.attempt.json': state.attempt || null,
    'tarnledger_log.cab': state.log || null,
  };
  if (state.unreachable) files['tarnledger_service.json'] = null;
  return scene({ lang, settings: state.enabled === false ? '' : ENABLED, service: state.service, files });
}

// Opens the page, once it has shown the router's first answer.
async function open() {
  await page.goto(`${router.url}/${router.page}`);
  await see.page(() => document.getElementById('tl_service').textContent !== '…', true);
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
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
  see = expectOn(page);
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
  await see.text('.tab_clicked', 'TARN Ledger');
  await see.text('.menu_clicked', 'Tools');
  await see.title('TARN 账本助手');
  await see.text('tl_notice_title', /^助手未启用/);
  await see.text('tl_service', '未启用');
  await see.text('tl_version', 'v1.0.0');
  await see.checked('tl_enable_off', true);
  await see.attribute('tl_listen', 'placeholder', '192.168.50.1:8765');
  await see.text('tl_next_attempt', '未安排（助手没有运行）');
  await see.text('tl_identity_table', /通过 SSH 恢复/);
  await see.text('tl_restore_command', /^sh \/jffs\/addons\/tarnledger\/tarnledger\.sh restore \/tmp\/BACKUP\.tar\.gz$/m);
  await see.count('#tl_restore_file', 0);
  await checkLanguage(page, 'zh-CN');
  await shot('merlin-fresh-install');
});

test('states: waiting for the clock, starting, healthy, clock late, stopped; times in the router\'s zone', async () => {
  const beat = Date.now() - 3 * MINUTE - 5000;
  const enabled = 'tarnledger_enable 1\ntarnledger_label %E5%AE%A2%E5%8E%85%E8%B7%AF%E7%94%B1%E5%99%A8\n';
  await scene({ settings: enabled, service: 'clock ok' });
  await open();
  await see.text('tl_notice_title', /^正在等待路由器时钟校准/);
  await see.text('tl_next_attempt', '路由器时钟校准后（最多 2 分钟）');
  await shot('merlin-waiting-for-clock');

  await scene({ settings: enabled, service: 'running ok',
    files: { 'tarnledger_status.attempt.json': attemptFile({ type: '', atMs: 0, ok: false, http: 0, lastOkMs: 0, seq: 0, nextMs: Date.now() }) } });
  await open();
  await see.text('tl_notice_title', '助手已启动，正在进行首次尝试…');
  await shot('merlin-starting');

  // A router whose zone is not this browser's (UTC+8): the page shows the router's time.
  const zone = '+0530';
  await scene({ settings: enabled, service: 'running ok', files: {
    'tarnledger_status.json': statusFile({ lastHeartbeatMs: beat }),
    'tarnledger_status.attempt.json': attemptFile({ atMs: beat, lastOkMs: beat, nextMs: beat + 5 * MINUTE, zone }),
    'tarnledger_log.cab': LOG,
  } });
  await open();
  await see.text('tl_notice', '运行正常，账本接受了上次心跳。');
  await see.text('tl_registered', '已登记，标签：客厅路由器');
  await see.value('tl_label', '客厅路由器');
  await see.text('tl_last_attempt', `${routerTime(beat, zone)}（3 分钟前）：已接受（HTTP 200）`);
  await see.text('tl_next_attempt', `${routerTime(beat + 5 * MINUTE, zone)}（2 分钟后）`);
  await see.text('tl_zone', '本页的时间都是路由器的时间（UTC+05:30），与日志相同。');
  await see.text('tl_log', LOG.trimEnd());
  // The firmware's table style does not hide the states' colours.
  await see.style('tl_service', 'color', COLOURS.good);
  await see.style('tl_last_attempt', 'color', COLOURS.good);
  await shot('merlin-registered-healthy');

  await scene({ settings: enabled, service: 'running late', files: {
    'tarnledger_status.json': statusFile({}), 'tarnledger_status.attempt.json': attemptFile({}) } });
  await open();
  await see.text('tl_notice_hint', /路由器时钟还没有校准/);

  await scene({ settings: enabled, service: 'stopped ok', files: {
    'tarnledger_status.json': statusFile({ lastHeartbeatMs: beat, seq: 57 }),
    'tarnledger_status.attempt.json': attemptFile({ atMs: beat, lastOkMs: beat, nextMs: 0 }),
    'tarnledger_log.cab': `${LOG}2026/05/20 17:08:08 stop\n2026/05/20 17:08:08 tarnledger: agent stopped\n`,
  } });
  await open();
  await see.text('tl_notice', /^助手没有在运行/);
  await see.text('tl_seq', '57');
  await see.style('tl_service', 'color', COLOURS.bad);
  await see.style('tl_notice', 'backgroundColor', COLOURS.noticeBad);
  await shot('merlin-agent-stopped');
});

// Each failure class as the agent recorded it; the hints name the page's own fields, never a
// command.
const CLASS_TEXTS = {
  network: { title: '网络或 DNS', hint: /WAN 连接.*DNS；下面的“检查连接”会逐步检查。.*请在设置里填写“代理服务器”/ },
  proxy: { title: '代理服务器', hint: /^设置里的代理服务器连不上.*CONNECT.*“检查连接”.*清空这一项/ },
  tls: { title: '安全连接（TLS）', hint: /路由器的时钟.*CA 证书包/ },
  signature: { title: '签名被拒绝', hint: /修好之前每次心跳都会被拒绝/ },
  'not-registered': { title: '账本上没有这个助手', hint: /下次尝试时重新登记/ },
  url: { title: '账本网址不对', hint: /HTTP 404.*请在设置里改正“账本网址”，或清空它/ },
  sequence: { title: '序号被拒绝', hint: /^请马上停止另一台使用这个身份的路由器上的助手/ },
  ledger: { title: '账本返回错误', hint: /每 5 分钟会再试一次/ },
  local: { title: '路由器上的助手出错', hint: /密钥缺失或无法读取/ },
};

for (const [name, kindOf] of FAILURES) {
  test(`failure "${name}" as the agent recorded it, in its colour`, { skip: !SAMPLES && 'TARN_ATTEMPT_SAMPLES is not set' }, async () => {
    const { attempt: record, status } = failure(name);
    const c = CLASS_TEXTS[kindOf];
    assert.equal(record.class, kindOf, 'the sample is of its class');
    await scene({ settings: ENABLED, service: 'running ok', files: {
      'tarnledger_status.json': status, 'tarnledger_status.attempt.json': record,
      'tarnledger_log.cab': `2026/05/20 14:03:08 ${record.type} http=${record.http} ${record.error}\n`,
    } });
    await open();
    const never = !record.lastOkMs && !status.registered;
    await see.text('tl_notice_title', `${never ? '账本还没有接受过心跳：' : '上次尝试失败：'}${c.title}。`);
    const hinted = await see.text('tl_notice_hint', c.hint);
    assert.doesNotMatch(hinted, /dbus |sed -i|am_settings|helper\.sh|HTTPS_PROXY|custom_settings/, 'no shell command in a hint');
    const kind = expectedKind(record, status);
    await see.attribute('tl_notice', 'class', `tl-notice-${kind}`);
    await see.style('tl_notice', 'backgroundColor', kind === 'bad' ? COLOURS.noticeBad : COLOURS.noticeWarn);
    await see.style('tl_last_attempt', 'color', COLOURS.bad);
    await see.text('tl_last_attempt', new RegExp(`^${routerTime(record.atMs, record.zone)}（`));
    await see.text('tl_zone', `本页的时间都是路由器的时间（UTC${zoneName(record.zone)}），与日志相同。`);
    await see.visible('tl_notice_agent', false);
    await shot(`merlin-failure-${name}`);
    await page.click('#tl_details summary');
    await see.text('tl_notice_agent', record.error);
    await shot(`merlin-failure-${name}-details`);
  });
}

test('the router not answering: unknown shown as unknown, no actions; back when it answers', async () => {
  await scene({ settings: ENABLED, service: 'running ok', files: {
    'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile(), 'tarnledger_log.cab': LOG,
    'tarnledger_service.json': null,
  } });
  await open();
  await see.text('tl_notice_title', '路由器没有应答，助手的状态未知。');
  await see.text('tl_notice_hint', /请重新登录路由器的管理页面/);
  for (const id of ['tl_service', 'tl_registered', 'tl_last_ok', 'tl_last_attempt', 'tl_next_attempt', 'tl_seq']) {
    await see.text(id, '未知');
  }
  for (const id of ['tl_save', 'tl_once', 'tl_backup', 'tl_copy']) await see.disabled(id, true);
  await shot('merlin-router-unreachable');
  write('tarnledger_service.json', { module: 'tarnledger', version: '1.0.0', state: 'running', clock: 'ok' });
  await see.text('tl_notice_title', '运行正常，账本接受了上次心跳。');
  for (const id of ['tl_save', 'tl_once', 'tl_backup', 'tl_copy']) await see.disabled(id, false);
});

test('an overdue attempt: the agent may be stuck', async () => {
  const last = Date.now() - 20 * MINUTE;
  await scene({ settings: ENABLED, service: 'running ok', files: {
    'tarnledger_status.json': statusFile({ lastHeartbeatMs: last }),
    'tarnledger_status.attempt.json': attemptFile({ atMs: last, lastOkMs: last, nextMs: last + 5 * MINUTE }),
  } });
  await open();
  await see.text('tl_notice_title', `本该在 ${routerTime(last + 5 * MINUTE)} 进行的尝试没有发生：助手可能卡住了。`);
  await see.text('tl_next_attempt', /（15 分钟前就该进行，助手可能卡住了）$/);
  await see.style('tl_next_attempt', 'color', COLOURS.bad);
  await shot('merlin-overdue');
});

test('odd records: a class named like an inherited member is an unknown failure', async () => {
  for (const kind of ['constructor', '__proto__', 'toString']) {
    await scene({ settings: ENABLED, service: 'running ok', files: {
      'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile({ ok: false, class: kind, error: 'x' }),
    } });
    await open();
    await see.text('tl_notice_title', `上次尝试失败：本页面不认识的失败（${kind}）。`);
  }
});

test('Apply: the agent judges what is typed first; then the settings posted back whole, ours changed and encoded', async () => {
  await scene({ settings: 'tarnledger_enable 0\n' });
  await open();
  await page.check('#tl_enable');
  await page.fill('#tl_label', '书房 50% "B"');
  await page.check('#tl_beacon');
  await page.fill('#tl_listen', '192.168.050.1:8765');
  // Judged when saved, not while typed (each check is a write to the router's flash): no stale
  // verdict beside the fields.
  await see.text('tl_label_verdict', '');
  await page.click('#tl_save');
  // The agent refuses the beacon address: nothing saved, the rule it names beside the field in
  // the page's words.
  await see.text('tl_message', '没有保存：助手不接受这个信标地址。', 90000);
  assert.equal(JSON.parse(judge('192.168.050.1:8765')).listenReason, 'leading-zero');
  await see.text('tl_listen_verdict', '助手不接受这个地址：地址里有以 0 开头的数字（如 050），请去掉开头的 0，例如 192.168.50.1:8765。');
  await see.text('tl_label_verdict', '助手会保存为：书房 50% B');
  assert.equal(readSettings(), OTHER + OURS + 'tarnledger_enable 0\n', 'nothing saved, what was typed taken out again');
  const rc = () => fs.readFileSync(path.join(router.model, 'rc.log'), 'utf8');
  assert.match(rc(), /^service-event start tarnledgercheck -> 0$/m);
  assert.doesNotMatch(rc(), /^service-event restart tarnledger /m);
  await shot('merlin-settings-refused');

  // A beacon address the agent takes: saved, the label as the agent keeps it.
  await page.fill('#tl_listen', '192.168.1.1:8765');
  await page.click('#tl_save');
  await see.text('tl_message', '已保存。', 90000);
  await see.text('tl_listen_verdict', '');
  await see.value('tl_label', '书房 50% B');
  assert.equal(readSettings(), OTHER + OURS + 'tarnledger_enable 1\ntarnledger_label 书房%2050%25%20B\n' +
    'tarnledger_beacon 1\ntarnledger_listen 192.168.1.1:8765\n');
  assert.match(rc(), /^service-event restart tarnledger -> 0$/m);
  await see.text('tl_service', '运行中', 20000);
  await shot('merlin-saved-verdict');

  // Read back as the web server hands it to the page, with the verdict on what is saved.
  await open();
  await see.value('tl_label', '书房 50% B');
  await see.text('tl_listen_verdict', '');

  // A save that would not fit the router's 8 KB of add-on settings is not posted.
  const applies = () => fs.readFileSync(path.join(router.model, 'apply.log'), 'utf8').split('\n').length;
  fs.writeFileSync(settingsFile(), OTHER + OURS + 'tarnledger_enable 1\n' +
    Array.from({ length: 3 }, (_, i) => `otheraddon_blob${i} ${'x'.repeat(2800)}\n`).join(''));
  await open();
  const posted = applies();
  await page.fill('#tl_label', '客厅');
  await page.click('#tl_save');
  await see.text('tl_message', /^没有保存：路由器把所有插件的设置存放在 8 KB/, 30000);
  assert.equal(applies(), posted, 'nothing posted');

  // A cycle now: rc runs service-event start tarnledgeronce; the service answers.
  fs.writeFileSync(settingsFile(), OTHER + OURS + 'tarnledger_enable 1\n');
  await open();
  await page.click('#tl_once');
  await see.text('tl_message', '已请求发送心跳，结果几秒后显示。', 60000);
  assert.match(rc(), /^service-event start tarnledgeronce -> 0$/m);
});

// The verdict on each rule of the beacon address, in each language, as the agent judged it: the
// rule it names, said in the page's words.
test('verdicts in every language', async () => {
  for (const [lang, language] of LANGUAGES) {
    for (const v of VERDICTS) {
      const verdict = JSON.parse(judge(v.listen));
      assert.equal(verdict.listenReason, v.reason, v.listen);
      await scene({ lang, settings: `${ENABLED}tarnledger_beacon 1\ntarnledger_listen ${v.listen}\n`, service: 'running ok', files: {
        'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile(), 'tarnledger_check.json': judge(v.listen),
      } });
      await open();
      await see.text('tl_listen_verdict', (shown) => {
        assert.ok(shown.startsWith(REFUSED[language]), shown);
        assert.ok(shown.includes(v[language]), `${shown} names ${v.reason}`);
        assert.ok(!shown.includes(verdict.listenError), 'the rule in the page\'s words, not the agent\'s English');
      });
      await checkLanguage(page, language);
      await shot(`merlin-verdict-${v.reason}-${language}`);
    }
  }
});

test('back up identity: fetched once from the add-on\'s folder in RAM, then removed', { skip: !REAL_AGENT && 'the stand-in agent makes no backups' }, async () => {
  await scene({ settings: ENABLED, service: 'running ok' });
  // The identity: made by the service when it starts the agent.
  await open();
  await page.click('#tl_save');
  await see.text('tl_message', '已保存。', 90000);
  const download = page.waitForEvent('download', { timeout: 90000 });
  await page.click('#tl_backup');
  const file = await download;
  assert.match(file.suggestedFilename(), /^tarnledger-backup-0x[0-9a-fA-F]{8}-\d{8}-\d{4}\.tar\.gz$/);
  assert.deepEqual([...fs.readFileSync(await file.path()).subarray(0, 2)], [0x1f, 0x8b]);
  await see.text('tl_identity_message', /^已下载/, 60000);
  const served = () => fs.readdirSync(path.dirname(ram('x'))).filter((n) => n.startsWith('tarnledger_backup_'));
  await see.that(served, [], 'the router removed it');
  assert.match(readSettings(), /^tarnledger_backup_ms \d{13}$/m);
  await see.text('tl_backup_time', /^上次备份：\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d$/);
  await shot('merlin-backup-downloaded');
});

test('languages: Traditional Chinese for TW firmware, English for any other', async () => {
  const failing = {
    settings: ENABLED, service: 'running ok', files: {
      'tarnledger_status.json': statusFile({ lastOK: false, lastHTTP: 502, lastError: 'http 502' }),
      'tarnledger_status.attempt.json': attemptFile({ ok: false, http: 502, class: 'ledger', error: 'http 502' }),
      'tarnledger_log.cab': LOG,
    },
  };
  await scene({ lang: 'TW', ...failing });
  await open();
  await see.text('tl_notice_title', '上次嘗試失敗：帳本回傳錯誤。');
  await see.title('TARN 帳本助手');
  await see.value('tl_save', '儲存');
  await see.text('tl_identity_table', /透過 SSH 還原/);
  await checkLanguage(page, 'zh-TW');
  await shot('merlin-language-zh-TW');

  for (const lang of ['EN', 'DE', '']) {
    await scene({ lang, ...failing });
    await open();
    await see.text('tl_notice_title', 'The last attempt failed: ledger error.');
    await see.title('TARN Ledger Agent');
    await see.text('tl_service', 'Running');
    await see.text('tl_identity_table', /restore it over SSH/);
    await checkLanguage(page, 'en');
  }
  await shot('merlin-language-en');
});

// Every state in every language, English included, each in a screenshot: the headline in its
// colour, failures in theirs although the firmware colours every table cell.
test('every state in every language', async () => {
  for (const state of states()) {
    for (const [lang, language] of LANGUAGES) {
      await sceneFor(state, lang);
      await open();
      await see.attribute('tl_notice', 'class', `tl-notice-${state.kind}`);
      await see.checked(state.enabled === false ? 'tl_enable_off' : 'tl_enable', true);
      if (state.failing) await see.style('tl_last_attempt', 'color', COLOURS.bad);
      if (state.unreachable) await see.disabled('tl_save', true);
      await checkLanguage(page, language);
      await shot(`merlin-state-${state.name}-${language}`);
    }
  }
});

// The last 24 hours, from the history file the agent keeps beside its status copy: a healthy day,
// a flapping one and one with a long outage, in each language, English included; the time and
// the kind of a slot on hover.
test('the last 24 hours: the strip and its line on a healthy, a flapping and an outage day', async () => {
  const day = days();
  for (const [name, entries] of Object.entries(day)) {
    const failed = entries.filter((e) => !e.ok).length;
    for (const [lang, language] of LANGUAGES) {
      const last = entries.at(-1);
      await scene({ lang, settings: ENABLED, service: 'running ok', files: {
        'tarnledger_status.json': statusFile({ lastHeartbeatMs: last.ms }),
        'tarnledger_status.attempt.json': attemptFile({ atMs: last.ms, lastOkMs: last.ms, nextMs: last.ms + 5 * MINUTE }),
        'tarnledger_status.history.json': historyFile(entries), 'tarnledger_log.cab': LOG,
      } });
      await open();
      await see.text('tl_day_summary', daySummary(entries, language));
      assert.deepEqual(await stripCounts(page), { slots: 288, ok: entries.length - failed, failed }, name);
      await checkLanguage(page, language);
      await shot(`merlin-day-${name}-${language}`);
    }
  }
  // On hover: the slot's time and what ran in it, in the colour of its kind despite the
  // firmware's table style.
  const entries = day.outage;
  const bad = entries.find((e) => !e.ok);
  await pointAtSlot(page, slotOf(bad.ms));
  await see.text('tl_day_tip', tipOfFailure(bad, 'en'));
  await see.style(`#tl_day .tl-slot:nth-child(${slotOf(bad.ms) + 1})`, 'backgroundColor', 'rgb(255, 159, 28)');
  await shot('merlin-day-tip-en');
  // Two hours in which nothing ran (the router was off): 80 slots after the outage began.
  await pointAtSlot(page, slotOf(bad.ms) + 80);
  await see.text('tl_day_tip', /^\d{4}\/\d\d\/\d\d \d\d:\d\d–\d\d:\d\d: no attempt$/);
});

// The connection check through the firmware: the page's start_apply.htm hands rc
// start_tarnledgerconnection, the service runs the agent's own check with the saved settings, and
// the page follows the file the check writes in the add-on's folder in RAM.
const MERLIN_CHECKS = [
  { name: 'passed', ledger: { status: 200 }, marks: '✓✓✓✓✓✓', language: 'en', title: 'Every step passed: the router reaches the ledger.' },
  { name: 'refused-port', marks: '✓✓✓✗––', language: 'en', title: 'The check failed at "Connection to the ledger": network or DNS.',
    hint: /^The router did not reach the ledger\. Check the WAN connection/ },
  { name: 'proxy-refuses', proxy: true, marks: '✓✓✓✗––', language: 'zh-CN', title: '检查在“连接到账本”失败：代理服务器。',
    hint: /^设置里的代理服务器连不上/ },
  { name: 'ledger-404', ledger: { status: 404 }, marks: '✓✓✓✓✓✗', language: 'zh-TW', title: '檢查在「帳本的回應」失敗：帳本網址不對。',
    hint: /^帳本網址不通往帳本的介面/ },
];
const LANG_OF = Object.fromEntries(LANGUAGES.map(([lang, language]) => [language, lang]));

test('connection check: the agent\'s steps as a checklist, the first failure\'s hint', { skip: !REAL_AGENT && 'the stand-in agent\'s check finds nothing' }, async () => {
  for (const c of MERLIN_CHECKS) {
    const ledger = c.ledger ? await standInLedger(c.ledger) : null;
    const proxy = c.proxy ? await refusingProxy() : null;
    const api = ledger ? ledger.url : proxy ? '' : await refusedPort();
    await scene({ lang: LANG_OF[c.language], api, settings: ENABLED + (proxy ? `tarnledger_proxy ${proxy.url}\n` : ''),
      service: 'running ok', files: { 'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile() } });
    await open();
    await page.click('#tl_check');
    await see.text('tl_check_title', c.title, 90000);
    await see.that(async () => (await page.locator('#tl_check_steps .tl-step-mark').allInnerTexts()).join(''), c.marks, c.name);
    if (c.hint) await see.text('tl_check_hint', c.hint);
    await see.disabled('tl_check', false);
    const rc = fs.readFileSync(path.join(router.model, 'rc.log'), 'utf8');
    assert.match(rc, /^service-event start tarnledgerconnection -> 0$/m);
    const failedAt = c.marks.indexOf('✗');
    if (failedAt >= 0) {
      const step = `#tl_check_steps li:nth-child(${failedAt + 1})`;
      await see.visible(`${step} .tl-step-detail`, false);
      await page.click(`${step} summary`);
      const file = JSON.parse(fs.readFileSync(ram('tarnledger_connection.json'), 'utf8'));
      await see.text(`${step} .tl-step-detail`, file.steps[failedAt].detail);
    }
    await checkLanguage(page, c.language);
    await shot(`merlin-check-${c.name}-${c.language}`);
    // Opened again: the last check, with its time.
    await open();
    await see.text('tl_check_title', c.title);
    await ledger?.close();
    await proxy?.close();
  }
});

// The ledger URL and the proxy: judged by the agent through the service before they are saved,
// saved encoded as the label is, the proxy's password shown masked and never sent back unchanged.
test('settings: the ledger URL and the proxy, judged, saved through start_apply.htm, the password masked', async () => {
  const secret = "s3cret&Pw'";
  const encoded = 's3cret%26Pw%27';
  await scene({ lang: 'EN', settings: `${ENABLED}tarnledger_proxy http://tarn:${encoded}@proxy.lan:3128\n`, service: 'running ok',
    files: { 'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile() } });
  await open();
  await see.value('tl_proxy', 'http://tarn:***@proxy.lan:3128');
  await see.value('tl_api', 'http://127.0.0.1:9');
  assert.ok(!(await page.locator('body').innerText()).includes('s3cret'), 'the password is not shown');
  await page.fill('#tl_api', 'https://example.com/agent-ledger/api');
  await page.fill('#tl_proxy', 'ftp://proxy.lan:21');
  await page.click('#tl_save');
  await see.text('tl_message', 'Not saved: the agent does not accept the ledger URL.', 90000);
  await see.text('tl_api_verdict', /^Not accepted by the agent: it takes only the default ledger/);
  await see.text('tl_proxy_verdict', 'Not accepted by the agent: the scheme must be http, https, socks4, socks4a, socks5 or socks5h.');
  const before = `${OTHER}${OURS}${ENABLED}tarnledger_proxy http://tarn:${encoded}@proxy.lan:3128\n`;
  assert.equal(readSettings(), before, 'nothing saved, what was typed taken out again');
  await shot('merlin-settings-url-proxy-refused-en');
  await page.fill('#tl_api', '');
  await page.click('#tl_save');
  await see.text('tl_message', 'Not saved: the agent does not accept the proxy server.', 90000);
  // A changed proxy that still holds the mask: its password must be typed again.
  await page.fill('#tl_proxy', 'http://tarn:***@proxy.lan:8080');
  await page.click('#tl_save');
  await see.text('tl_message', /^Not saved: the proxy server's password shows as \*\*\* once saved/);
  assert.equal(readSettings(), before);

  // Unchanged: the saved proxy judged and kept as it is.
  await page.fill('#tl_proxy', 'http://tarn:***@proxy.lan:3128');
  await page.click('#tl_save');
  await see.text('tl_message', 'Saved.', 90000);
  const ourLines = () => readSettings().split('\n').filter((line) => line.startsWith('tarnledger_')).sort();
  await see.that(ourLines, ['tarnledger_beacon 0', 'tarnledger_enable 1', `tarnledger_proxy http://tarn:${encoded}@proxy.lan:3128`],
    'saved, the emptied ledger URL removed');
  assert.ok(readSettings().startsWith(OTHER), 'the other add-on\'s settings as they were');
  // Changed: saved encoded as the label is, shown masked.
  await page.fill('#tl_proxy', `socks5h://tarn:${secret}@10.0.0.1:1080`);
  await page.fill('#tl_api', 'http://127.0.0.1:8080/');
  await page.click('#tl_save');
  await see.text('tl_message', 'Saved.', 90000);
  await see.that(ourLines, ['tarnledger_api http://127.0.0.1:8080', 'tarnledger_beacon 0', 'tarnledger_enable 1',
    `tarnledger_proxy socks5h://tarn:${encoded}@10.0.0.1:1080`], 'saved, encoded as the label is');
  await see.value('tl_proxy', 'socks5h://tarn:***@10.0.0.1:1080');
  await see.value('tl_api', 'http://127.0.0.1:8080');
  await open();
  await see.value('tl_proxy', 'socks5h://tarn:***@10.0.0.1:1080');
  assert.ok(!(await page.locator('body').innerText()).includes('s3cret'), 'the password is not shown');
  await see.text('tl_proxy_verdict', '');
  await shot('merlin-settings-url-proxy-saved-en');
  for (const [lang, language] of LANGUAGES) {
    await scene({ lang, settings: `${ENABLED}tarnledger_proxy http://tarn:pw@proxy.lan:3128\n`, service: 'running ok',
      files: { 'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile() } });
    await open();
    await see.value('tl_proxy', 'http://tarn:***@proxy.lan:3128');
    await checkLanguage(page, language);
    await shot(`merlin-settings-url-proxy-${language}`);
  }
});

// The diagnostics: made by the service (rc's start_tarnledgerdiagnose), fetched once behind the
// login, saved under a clear name and removed from the router; never the passphrase, the private
// key or the proxy's password.
test('diagnostics: one text file, no key material, removed once fetched', { skip: !REAL_AGENT && 'the stand-in agent has no bundle' }, async () => {
  const state = path.join(router.root, 'jffs/tarn_ledger');
  await scene({ settings: '' });
  fs.rmSync(state, { recursive: true, force: true });
  fs.mkdirSync(state, { recursive: true });
  const key = (await import('node:crypto')).randomBytes(32).toString('hex');
  fs.writeFileSync(path.join(work, 'key.hex'), key);
  const imported = spawnSync(REAL_AGENT, ['import', '--dir', state, '--key-file', path.join(work, 'key.hex')], { encoding: 'utf8' });
  assert.equal(imported.status, 0, imported.stderr);
  fs.rmSync(path.join(work, 'key.hex'), { force: true });
  const passphrase = fs.readFileSync(path.join(state, 'key.pass'), 'utf8').trim();
  const password = 'pr0xy-S3cret';
  for (const [lang, language] of LANGUAGES) {
    await scene({ lang, settings: `${ENABLED}tarnledger_proxy http://tarn:${password}@127.0.0.1:9\n`, service: 'running ok',
      files: { 'tarnledger_status.json': statusFile(), 'tarnledger_status.attempt.json': attemptFile(), 'tarnledger_log.cab': LOG } });
    await open();
    const download = page.waitForEvent('download', { timeout: 90000 });
    await page.click('#tl_diagnose');
    const file = await download;
    assert.match(file.suggestedFilename(), /^tarnledger-diagnostics-(0x[0-9a-fA-F]{8}-)?\d{8}-\d{4}\.txt$/);
    const text = fs.readFileSync(await file.path(), 'utf8');
    assert.ok(text.startsWith('== add-on\nadd-on: tarnledger 1.0.0 on Asuswrt-Merlin\'s add-on interface\n'), text.slice(0, 120));
    assert.match(text, /\ntarn_ledger diagnostics\n/);
    assert.ok(text.includes('http://tarn:***@127.0.0.1:9'), 'the proxy, its password removed');
    for (const secret of [passphrase, key, key.toUpperCase(), password]) assert.ok(!text.includes(secret), 'no key material');
    await see.text('tl_diagnose_message', {
      'zh-CN': `已下载为 ${file.suggestedFilename()}。`, 'zh-TW': `已下載為 ${file.suggestedFilename()}。`,
      en: `Downloaded as ${file.suggestedFilename()}.`,
    }[language]);
    await see.that(() => fs.readdirSync(path.dirname(ram('x'))).filter((n) => n.startsWith('tarnledger_diagnostics_')), [],
      'the router removed it');
    await checkLanguage(page, language);
    await shot(`merlin-diagnostics-${language}`);
  }
});
