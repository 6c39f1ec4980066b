// What both add-ons' page tests show their page: the agent's records for each state, the
// records the agent itself wrote when it met each failure, the router's time as the page must
// show it, and what each language must hold. Each page test puts these onto its own model router.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export const ADDRESS = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
export const MINUTE = 60000;
export const API = 'https://ledger.tarn.network/agent-ledger/api';
// The router's zone in the records made here; the browser runs in Asia/Shanghai (UTC+8).
export const ZONE = '+0800';
export const SAMPLES = process.env.TARN_ATTEMPT_SAMPLES;
// The router's languages (preferred_lang) and the page's.
export const LANGUAGES = [['CN', 'zh-CN'], ['TW', 'zh-TW'], ['EN', 'en']];

export function statusFile(fields = {}) {
  return {
    module: 'tarn_ledger', version: '1.0.0', address: ADDRESS, registered: true, seq: 42,
    lastHeartbeatMs: Date.now() - 3 * MINUTE, lastOK: true, lastHTTP: 200, lastError: '',
    beacon: 'off', api: API, ...fields,
  };
}

// An attempt record with the agent's members, for the page's states; the failure classes come
// from the agent's own files (sample()).
export function attemptFile(fields = {}) {
  const last = Date.now() - 3 * MINUTE;
  return {
    address: ADDRESS, type: 'heartbeat', atMs: last, ok: true, http: 200, class: '', error: '', lastOkMs: last,
    startedMs: last - 60 * MINUTE, nextMs: last + 5 * MINUTE, seq: 42, ledgerSeq: 0, zone: ZONE, ...fields,
  };
}

// A file the agent wrote when it met a failure (kind "attempt" or "status"), by its name.
export function sample(name, kind) {
  return JSON.parse(fs.readFileSync(path.join(SAMPLES, `${name}.${kind}.json`), 'utf8'));
}

// The agent's samples of failures, each with its class: one per class, and other faces of a
// class the page must tell apart from their words: a proxy that resets the tunnel in the TLS
// handshake (proxy, not tls), a firewall's block page holding every class's words (ledger), and a
// sequence refusal far behind the ledger beside the one number behind of "sequence".
export const FAILURES = [
  ['network', 'network'], ['proxy', 'proxy'], ['reset', 'proxy'], ['tls', 'tls'], ['signature', 'signature'],
  ['not-registered', 'not-registered'], ['url', 'url'], ['sequence', 'sequence'], ['sequence-far', 'sequence'],
  ['ledger', 'ledger'], ['blocked', 'ledger'], ['local', 'local'],
];

// The agent's attempt record and public status from one of its samples.
export function failure(name) {
  return { attempt: sample(name, 'attempt'), status: sample(name, 'status') };
}

// A time as the page shows it: in the router's zone ("+0800"), as the router's log writes it.
export function routerTime(ms, zone = ZONE) {
  assert.match(zone, /^[+-]\d{4}$/, 'the record names the router\'s zone');
  const m = /^([+-])(\d\d)(\d\d)$/.exec(zone);
  const offset = (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
  const d = new Date(ms + offset * MINUTE);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}/${p(d.getUTCMonth() + 1)}/${p(d.getUTCDate())} ` +
    `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
}

// The router's zone as the page names it under the table: "+08:00".
export function zoneName(zone) {
  return `${zone.slice(0, 3)}:${zone.slice(3)}`;
}

// The rules of a beacon address the agent names (its verdict's listenReason), an address that
// breaks each, and what the page says of it in each language.
export const VERDICTS = [
  { listen: 'nonsense', reason: 'address', 'zh-CN': '格式应为“地址:端口”', 'zh-TW': '格式應為「位址:連接埠」',
    en: 'write the address, a colon and the port' },
  { listen: '192.168.050.1:8765', reason: 'leading-zero', 'zh-CN': '以 0 开头的数字（如 050）', 'zh-TW': '以 0 開頭的數字（如 050）',
    en: 'a number in the address starts with 0 (like 050)' },
  { listen: 'router.lan:8765', reason: 'not-ipv4', 'zh-CN': '不能用域名或 IPv6 地址', 'zh-TW': '不能用網域名稱或 IPv6 位址',
    en: 'not on a name or an IPv6 address' },
  { listen: '0.0.0.0:8765', reason: 'unspecified', 'zh-CN': '不能用 0.0.0.0', 'zh-TW': '不能用 0.0.0.0',
    en: '0.0.0.0 (every address) is not allowed' },
  { listen: '192.168.50.1:80', reason: 'port', 'zh-CN': '端口必须是 8765', 'zh-TW': '連接埠必須是 8765', en: 'the port must be 8765' },
];

// What the page says beside a refused beacon address, in each language.
export const REFUSED = { 'zh-CN': '助手不接受这个地址：', 'zh-TW': '助手不接受這個位址：', en: 'Not accepted by the agent: ' };

export const LOG = [
  '2026/05/20 14:03:07 tarnledger: agent started (supervisor 2345)',
  '2026/05/20 14:03:07 tarn_ledger 1.0.0 start',
  '2026/05/20 14:03:08 register http=200 seq=1',
  '2026/05/20 14:03:08 heartbeat http=200 seq=2',
  '2026/05/20 14:08:08 heartbeat http=200 seq=3',
].join('\n') + '\n';

// Every state the page shows, as the router holds it: the service's state, the agent's files and
// whether the agent is enabled; `kind` is the headline's colour. `unreachable` states have the
// router not answer. Failure classes come from the agent's samples.
export function states() {
  const beat = Date.now() - 3 * MINUTE - 5000;
  const list = [
    { name: 'disabled', service: 'disabled ok', enabled: false, kind: 'warn' },
    { name: 'clock', service: 'clock ok', kind: 'info' },
    { name: 'starting', service: 'running ok', kind: 'info',
      attempt: attemptFile({ type: '', atMs: 0, ok: false, http: 0, lastOkMs: 0, seq: 0, nextMs: Date.now() }) },
    { name: 'healthy', service: 'running ok', kind: 'good', log: LOG, status: statusFile({ lastHeartbeatMs: beat }),
      attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: beat + 5 * MINUTE }) },
    { name: 'clock-late', service: 'running late', kind: 'good', status: statusFile(), attempt: attemptFile() },
    { name: 'stopped', service: 'stopped ok', kind: 'bad', log: `${LOG}2026/05/20 17:08:08 stop\n`,
      status: statusFile({ lastHeartbeatMs: beat, seq: 57 }), attempt: attemptFile({ atMs: beat, lastOkMs: beat, nextMs: 0 }) },
    { name: 'unknown', service: 'running ok', unreachable: true, kind: 'bad', status: statusFile(), attempt: attemptFile() },
    { name: 'overdue', service: 'running ok', kind: 'bad', status: statusFile({ lastHeartbeatMs: beat - 10 * MINUTE }),
      attempt: attemptFile({ atMs: beat - 10 * MINUTE, lastOkMs: beat - 10 * MINUTE, nextMs: beat - 5 * MINUTE }) },
  ];
  if (!SAMPLES) return list;
  for (const [name] of FAILURES) {
    const { attempt, status } = failure(name);
    list.push({ name: `failure-${name}`, service: 'running ok', kind: expectedKind(attempt, status), status, attempt,
      log: `2026/05/20 14:03:08 ${attempt.type} http=${attempt.http} ${attempt.error}\n`, failing: true });
  }
  return list;
}

// The headline's colour for a failure the agent recorded: red when no heartbeat was ever
// accepted, for failures that come back until the admin acts, and when the last accepted
// heartbeat is over an hour old; else yellow.
export function expectedKind(attempt, status) {
  const never = !attempt.lastOkMs && !status.registered;
  const lasting = ['local', 'signature', 'url', 'sequence'].includes(attempt.class);
  return never || lasting || Date.now() - attempt.lastOkMs > 60 * MINUTE ? 'bad' : 'warn';
}

// What the page says in its own words: everything but the log and the agent's words behind the
// details control.
export async function ownWords(page) {
  return page.evaluate(() => {
    const copy = document.body.cloneNode(true);
    copy.querySelector('#tl_log').remove();
    copy.querySelector('#tl_details').remove();
    // Radio buttons of the copy out of the page's groups: a checked one would uncheck the page's.
    for (const input of copy.querySelectorAll('input[name]')) input.removeAttribute('name');
    document.body.appendChild(copy);
    copy.style.position = 'absolute';
    const shown = copy.innerText;
    copy.remove();
    return shown;
  });
}

const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

// What a page in each language must hold: English headlines, hints, names and buttons have no
// Chinese in them; the Chinese pages never call the agent 代理, which reads as "proxy" (only the
// proxy server is one: 代理服务器, 代理伺服器).
export async function checkLanguage(page, language) {
  if (language === 'en') {
    const own = await page.evaluate(() => [
      document.getElementById('tl_notice_title').innerText, document.getElementById('tl_notice_hint').innerText,
      document.getElementById('tl_zone').innerText, document.title,
      ...[...document.querySelectorAll('th, thead td, summary')].map((el) => el.innerText),
      ...[...document.querySelectorAll('input[type=button]')].map((el) => el.value),
    ]);
    for (const text of own) assert.doesNotMatch(text, CJK, `Chinese on the English page: ${text}`);
  } else {
    const words = `${await ownWords(page)}\n${await page.title()}`;
    // The default label is the agent's own text, whatever it holds.
    const own = words.replaceAll('AX86U 常开节点', '').replace(/代理(服务器|伺服器)/g, '');
    assert.doesNotMatch(own, /代理|节点|節點/, 'the agent is never called 代理 or 节点');
  }
}

// A failure shows at a glance: the headline's box and the last attempt's cell in their colours.
export const COLOURS = {
  bad: 'rgb(255, 123, 123)', good: 'rgb(102, 255, 102)', warn: 'rgb(255, 204, 0)',
  noticeBad: 'rgb(92, 38, 38)', noticeWarn: 'rgb(87, 73, 28)', noticeGood: 'rgb(35, 76, 46)', noticeInfo: 'rgb(35, 72, 92)',
};

// --- The last 24 hours -----------------------------------------------------------------------

// The page's slots: one per 5 minutes, 288 of them, the last one holding now.
export const SLOT = 5 * MINUTE;

// The history file as the agent writes it, byte for byte: {"entries":[, then one attempt a line,
// [atMs,"type",ok,"class",http], a comma after each but the last, then ]}.
export function historyFile(entries) {
  return '{"entries":[\n' + entries.map((e, i) => `[${e.ms},"${e.type}",${e.ok},"${e.kind}",${e.http}]` +
    `${i + 1 < entries.length ? ',' : ''}\n`).join('') + ']}\n';
}

// The HTTP status the agent records with a failure of each class.
const HTTP_OF = { network: 0, proxy: 0, tls: 0, local: 0, ledger: 503, 'not-registered': 404, url: 404, signature: 401, sequence: 409 };

function failed(ms, kind) {
  return { ms, type: kind === 'local' ? 'cycle' : kind === 'url' ? 'register' : 'heartbeat', ok: false, kind, http: HTTP_OF[kind] };
}

// Three days an admin may find, as the agent recorded them up to now: a healthy one (every attempt
// accepted), a flapping one (every fourth attempt failed, each time of another kind) and one with
// a long outage (the network down for six hours, then nothing for two: the router was off). An
// attempt every 5 minutes, 7 s into each of the page's slots; none in its first two slots and none
// after now, so that the window moving on while a test runs drops nothing.
export function days(now = Date.now()) {
  const end = Math.ceil((now + 1) / SLOT) * SLOT;
  const start = end - 288 * SLOT;
  const at = (i) => start + i * SLOT + 7000;
  const slots = [];
  for (let i = 2; i < 288 && at(i) <= now - 1000; i++) slots.push(i);
  const ok = (i) => ({ ms: at(i), type: 'heartbeat', ok: true, kind: '', http: 200 });
  const kinds = ['network', 'ledger', 'proxy', 'tls', 'not-registered', 'url', 'signature', 'sequence', 'local'];
  return {
    healthy: slots.map(ok),
    flapping: slots.map((i, k) => (k % 4 === 3 ? failed(at(i), kinds[Math.floor(k / 4) % kinds.length]) : ok(i))),
    outage: slots.filter((i) => i < 172 || i >= 196).map((i) => (i >= 100 && i < 172 ? failed(at(i), 'network') : ok(i))),
  };
}

// The failure classes as the page names them, in each language.
export const CLASS_NAMES = {
  network: { 'zh-CN': '网络或 DNS', 'zh-TW': '網路或 DNS', en: 'network or DNS' },
  proxy: { 'zh-CN': '代理服务器', 'zh-TW': '代理伺服器', en: 'proxy server' },
  tls: { 'zh-CN': '安全连接（TLS）', 'zh-TW': '安全連線（TLS）', en: 'secure connection (TLS)' },
  signature: { 'zh-CN': '签名被拒绝', 'zh-TW': '簽章被拒絕', en: 'signature refused' },
  'not-registered': { 'zh-CN': '账本上没有这个助手', 'zh-TW': '帳本上沒有這個助手', en: 'agent not on the ledger' },
  sequence: { 'zh-CN': '序号被拒绝', 'zh-TW': '序號被拒絕', en: 'sequence number refused' },
  ledger: { 'zh-CN': '账本返回错误', 'zh-TW': '帳本回傳錯誤', en: 'ledger error' },
  local: { 'zh-CN': '路由器上的助手出错', 'zh-TW': '路由器上的助手出錯', en: 'agent error on the router' },
  url: { 'zh-CN': '账本网址不对', 'zh-TW': '帳本網址不對', en: 'wrong ledger URL' },
  clock: { 'zh-CN': '路由器时钟', 'zh-TW': '路由器時鐘', en: 'router clock' },
};

// The line under the strip for a day's attempts, in a language.
export function daySummary(entries, language) {
  const n = entries.filter((e) => e.ok).length;
  const m = entries.length;
  const last = entries.filter((e) => !e.ok).at(-1);
  const name = last && CLASS_NAMES[last.kind][language];
  const time = last && routerTime(last.ms);
  return {
    'zh-CN': `最近 24 小时内 ${m} 次心跳有 ${n} 次被接受${last ? `；最近一次失败：${time}（${name}）。` : '，没有失败。'}`,
    'zh-TW': `最近 24 小時內 ${m} 次心跳有 ${n} 次被接受${last ? `；最近一次失敗：${time}（${name}）。` : '，沒有失敗。'}`,
    en: `${n} of ${m} heartbeats accepted in the last 24 h${last ? `; last failure ${time} (${name}).` : '; no failure.'}`,
  }[language];
}

// What the tip says of one failed attempt, in a language.
export function tipOfFailure(entry, language) {
  const type = { heartbeat: { 'zh-CN': '心跳', 'zh-TW': '心跳', en: 'heartbeat' },
    register: { 'zh-CN': '登记', 'zh-TW': '登記', en: 'registration' },
    cycle: { 'zh-CN': '一轮尝试', 'zh-TW': '一輪嘗試', en: 'cycle' } }[entry.type][language];
  const name = CLASS_NAMES[entry.kind][language];
  const http = entry.http ? (language === 'en' ? ` (HTTP ${entry.http})` : `（HTTP ${entry.http}）`) : '';
  return {
    'zh-CN': `${routerTime(entry.ms)} ${type}：失败，${name}${http}`,
    'zh-TW': `${routerTime(entry.ms)} ${type}：失敗，${name}${http}`,
    en: `${routerTime(entry.ms)} ${type}: failed, ${name}${http}`,
  }[language];
}

// The strip as the page draws it: how many slots are accepted, failed and empty.
export async function stripCounts(page) {
  return page.evaluate(() => {
    const slots = [...document.querySelectorAll('#tl_day .tl-slot')];
    return {
      slots: slots.length,
      ok: slots.filter((s) => s.classList.contains('tl-slot-ok')).length,
      failed: slots.filter((s) => s.classList.contains('tl-slot-failed')).length,
    };
  });
}

// The middle of slot i of the strip as it is laid out now, near its foot.
export async function slotPoint(page, i) {
  return page.evaluate((n) => {
    const box = document.querySelectorAll('#tl_day .tl-slot')[n].parentElement.getBoundingClientRect();
    return { x: box.left + (n + 0.5) * (box.width / 288), y: box.bottom - 3 };
  }, i);
}

// Moves the mouse onto slot i of the strip (its middle); returns the point.
export async function pointAtSlot(page, i) {
  const point = await slotPoint(page, i);
  await page.mouse.move(point.x, point.y);
  return point;
}

// The slot the page puts an attempt in (its window ends with the slot that holds now).
export function slotOf(ms, now = Date.now()) {
  const end = Math.ceil((now + 1) / SLOT) * SLOT;
  return Math.floor((ms - (end - 288 * SLOT)) / SLOT);
}
