/* The add-on's page, the part both of its platforms share: the SoftCenter page
 * (webs/Module_tarnledger.asp) and the plain Merlin page (a user page of Merlin's add-on
 * interface). What differs between them, how the settings are read and saved, how an action of
 * the service script is run and where its files are fetched from, is the platform adapter loaded
 * before this file: tarnledger_softcenter.js or tarnledger_merlin.js, each defining
 * tarnLedgerPlatform(http).
 * Reads what the agent writes for the page (its status copy, its attempt record and the log),
 * the service state, and the settings. What it shows about attempts comes from the agent's record
 * as it is: the failure class is a field of it, never guessed from the agent's words. Settings
 * are judged by the agent (the service script's "check"). Every text that comes from the agent,
 * the ledger or the log is shown with textContent, never as markup. */
var tarnLedger = (function () {
	'use strict';

	var POLL_MS = 5000;
	var STATUS_FILE = 'tarnledger_status.json';
	var ATTEMPT_FILE = 'tarnledger_status.attempt.json';
	var LOG_FILE = 'tarnledger_log.txt';
	var RESTORE_UPLOAD = 'tarnledger_restore.tar.gz';
	var DEFAULT_LABEL = 'AX86U 常开节点';
	var DEFAULT_API = 'https://ledger.tarn.network/agent-ledger/api';
	var BEACON_PORT = '8765';
	var LOG_LINES = 60;
	var BACKUP_MAX = 65536;

	var TEXT = {
		en: {
			docTitle: 'Software Center - TARN Ledger Agent', gap: ' ', httpStatus: ' (HTTP {n})',
			title: 'TARN Ledger Agent', back: 'Back to SoftCenter',
			intro: 'The router signs every heartbeat with its own key and registers it on the TARN Agent Ledger. The private key stays in /jffs/tarn_ledger on the router; this page shows only its 0x address.',
			statusHead: 'Status', service: 'Agent process', address: 'Agent address', registration: 'Ledger registration',
			lastOk: 'Last accepted heartbeat', lastAttempt: 'Last attempt', nextAttempt: 'Next attempt',
			seq: 'Sequence number', beacon: 'LAN beacon',
			zoneRouter: 'All times on this page are the router\'s (UTC{zone}), as in the log.',
			zoneBrowser: 'Times on this page are this computer\'s (UTC{zone}); those in the log are the router\'s.',
			settingsHead: 'Settings', enable: 'Enable the agent', labelField: 'Label (the name shown on the ledger)',
			labelHint: 'Up to 48 characters; empty uses the default label.',
			labelStored: 'The agent keeps it as: {label}', listenRefused: 'Not accepted by the agent: {reason}',
			listenReasons: {
				address: 'write the address, a colon and the port, for example 192.168.50.1:8765.',
				'leading-zero': 'a number in the address starts with 0 (like 050); write it without the leading 0, for example 192.168.50.1:8765.',
				'not-ipv4': 'the beacon answers only on an IPv4 address of the router (four numbers), not on a name or an IPv6 address.',
				unspecified: '0.0.0.0 (every address) is not allowed; give the router\'s LAN address.',
				port: 'the port must be 8765.',
				other: 'the address breaks a rule this page does not know ({error}).'
			},
			beaconField: 'LAN beacon', listenField: 'Beacon address',
			listenHint: 'The router\'s LAN IPv4 address with port 8765; empty uses the default address.',
			save: 'Save', once: 'Send heartbeat now', copy: 'Copy', copied: 'Copied',
			identityHead: 'Identity: backup and moving to a new router',
			backupField: 'Back up identity', backup: 'Download backup',
			backupWarning: 'The backup holds the private key and its passphrase: whoever has the file can sign as this router. Keep it offline and never share it. To move the identity to a new router: switch the agent off here and save, back up, then restore on the new router.',
			restoreField: 'Restore identity', restore: 'Restore',
			restoreHint: 'Restores key, passphrase, address, sequence number and label from a backup made by this add-on. The agent is stopped while the files are replaced and started again afterwards.',
			replace: 'Replace', cancel: 'Cancel', logHead: 'Log (latest lines)',
			running: 'Running', stopped: 'Not running', disabled: 'Disabled', clock: 'Waiting for the router clock', unknown: 'Unknown',
			registeredAs: 'Registered as {label}', notRegistered: 'Not registered', off: 'Off',
			noneYet: 'None yet', notScheduled: 'Not scheduled (the agent is not running)',
			afterClock: 'Once the router clock is set (at most 2 minutes)',
			justNow: 'just now', minutesAgo: '{n} minutes ago', hoursAgo: '{n} hours ago', daysAgo: '{n} days ago',
			soon: 'within a minute', inMinutes: 'in {n} minutes', timeAgo: '{time} ({ago})',
			overdue: '{time} (due {ago}; the agent may be stuck)',
			durations: {minutes: '{n} minutes', hours: '{n} hours', days: '{n} days', years: '{n} years'},
			attemptOk: '{when}: accepted (HTTP {http})', attemptFailed: '{when}: failed, {class}',
			classes: {
				network: 'network or DNS', proxy: 'proxy server', tls: 'secure connection (TLS)', signature: 'signature refused',
				'not-registered': 'agent not on the ledger', sequence: 'sequence number refused', ledger: 'ledger error',
				local: 'agent error on the router', url: 'wrong ledger URL', other: 'a failure this page does not know ({name})'
			},
			hints: {
				network: 'The router did not reach the ledger. Check the WAN connection and the router\'s DNS (can it resolve ledger.tarn.network?). If the router reaches the internet only through a proxy server, give it to the agent as HTTPS_PROXY: {proxySet}, then Save.',
				proxy: 'The proxy server the agent uses ({proxyKey}, given to it as HTTPS_PROXY) could not be reached or refused the connection to the ledger. Check the proxy server\'s address and port and that it allows CONNECT to ledger.tarn.network:443; to go without it: {proxyRemove}, then Save.',
				tls: 'The secure connection to the ledger failed. Check the router\'s clock (a wrong date makes valid certificates look expired or not yet valid) and its CA bundle (/etc/ssl/certs/ca-certificates.crt, or SSL_CERT_FILE).',
				signature: 'The ledger refuses this agent\'s signature, and will refuse every heartbeat until this is fixed. If the key files in /jffs/tarn_ledger were changed by hand, restore the identity from a backup; if the problem stays, update the add-on.',
				'not-registered': 'The ledger does not know this agent (any more). The agent registers again at its next attempt; nothing to do unless this keeps coming back.',
				sequence: 'The ledger has already accepted this sequence number or a higher one from this key, sent by another router (or before an old backup was restored here).',
				ledger: 'The ledger answered with an error. This is usually temporary; the agent tries again every 5 minutes.',
				local: 'The agent could not complete its cycle on the router itself (for example a missing or unreadable key in /jffs/tarn_ledger, or a full or read-only /jffs). The log below has the details.',
				url: 'The ledger URL the agent uses ({api}) does not lead to the ledger: its registration was answered "not found" (HTTP 404). Correct the URL, or remove the setting to use the default: {apiRemove}, then Save.',
				other: 'The agent reported a failure this page does not know; the log below has the details.'
			},
			sequenceStop: 'Stop the agent on the other router that uses this identity now: while both send, this router is refused every time.',
			sequenceScale: 'The ledger last accepted number {ledgerSeq}; this router sent {seq}, so it is accepted again only from number {next}, {n} heartbeats on. At one heartbeat every 5 minutes that is about {time}, once no other router sends with this identity.',
			sequenceCounts: 'Every attempt here counts one higher, so this router is accepted again once its number passes the ledger\'s.',
			sequenceNext: 'The ledger last accepted number {ledgerSeq}; this router sent {seq}, one number behind. Its next heartbeat, number {next}, passes it in about 5 minutes, once no other router sends with this identity.',
			details: 'Details: the agent\'s own words',
			noticeDisabled: 'The agent is disabled: switch on "Enable the agent" and save to start sending heartbeats.',
			noticeStopped: 'The agent is not running and no heartbeats are sent. Save to start it again; the log below says why it stopped.',
			noticeClock: 'Waiting for the router clock to be set (at most 2 minutes) before the first heartbeat, so that it carries the right time.',
			noticeStarting: 'The agent has started; its first attempt is under way…',
			noticeHealthy: 'Running; the ledger accepted the last heartbeat.',
			noticeFailedNever: 'No heartbeat has been accepted yet: {class}.',
			noticeFailed: 'The last attempt failed: {class}.',
			noticeNoRouter: 'The router does not answer: the agent\'s state is unknown.',
			noticeNoRouterHint: 'Your login may have expired: log in to the router\'s web interface again and reopen this page. If the router is restarting, wait until it is back. The buttons stay disabled until the router answers.',
			noticeOverdue: 'The attempt due at {time} has not happened: the agent may be stuck.',
			noticeOverdueHint: 'Restart the agent: press Save (the settings stay as they are). If it gets stuck again, the log below shows its last steps.',
			clockLate: 'The router clock was not set when the agent started; heartbeats sent then may carry a wrong time.',
			saving: 'Saving…', saved: 'Saved.', saveFailed: 'Saving failed; see the log below.',
			busy: 'The agent is starting or stopping, try again in a moment.',
			onceSent: 'Heartbeat requested; the result shows in a few seconds.', onceFailed: 'Not sent: enable the agent first.',
			notSaved: 'Not saved: the agent does not accept the beacon address.',
			savedBeaconOff: 'Saved. The agent does not accept the beacon address, so the beacon stays off until it is corrected.',
			hostPort: 'HOST:PORT', yes: 'Yes', no: 'No',
			restoreSsh: 'On a router without SoftCenter this page cannot send a file to the router. Copy the backup to the router and restore it over SSH (add --replace to replace another identity; a copy of it stays in /jffs/tarn_ledger/replaced-…):',
			requestFailed: 'The router did not answer.',
			backupWorking: 'Preparing the backup…',
			backupDone: 'The backup taken at {time} was downloaded as {file}. It holds the private key: keep it safe.',
			backupNoKey: 'There is no identity to back up yet: enable the agent once to create its key.',
			backupFailed: 'The backup could not be made; see the log below.',
			lastBackup: 'last backup: {time}', restoredFrom: 'restored from a backup taken at {time}',
			restoreNoFile: 'Choose a backup file first.', restoreWorking: 'Restoring… the agent is stopped meanwhile.',
			restored: 'Restored the identity {address} from a backup taken at {time} (sequence number {seq}).',
			replacedKept: 'The identity it replaced, {present}, is kept in {dir} on the router.',
			uploadFailed: 'The file could not be sent to the router.',
			restoredWarning: 'If this key kept posting from another router after {time}, the ledger refuses its heartbeats until the counter here passes the old router\'s. The safe order is: stop the old agent, back up, restore here.',
			confirmReplace: 'This router already has another identity, {present}. Restoring replaces it with {archive} (backup taken at {time}); a copy of the current key stays in /jffs/tarn_ledger/replaced-… on the router. Replace it?',
			refused: 'Not restored: {reason} Nothing on the router was changed.',
			reasons: {
				toolarge: 'the file is too large for a backup.', notbackup: 'the file is not a backup archive of this add-on.',
				unsafe: 'the archive holds entries other than the backup\'s plain files (paths, links or folders).',
				incomplete: 'the archive lacks key.json, key.pass, address.txt, seq or its backup record.',
				badfile: 'the files in the archive are damaged or do not belong together.',
				badkey: 'the key in the archive does not unlock with its passphrase or does not match its address.',
				busy: 'the agent is starting or stopping, try again in a moment.',
				error: 'the router could not write the files; see the log below.'
			}
		},
		'zh-CN': {
			docTitle: '软件中心 - TARN 账本助手', gap: '', httpStatus: '（HTTP {n}）',
			title: 'TARN 账本助手', back: '返回软件中心',
			intro: '路由器用自己的密钥给每次心跳签名，登记到 TARN 账本（TARN Agent Ledger）。私钥只保存在路由器的 /jffs/tarn_ledger 里，页面上只显示 0x 地址。',
			statusHead: '运行状态', service: '助手进程', address: '助手地址', registration: '账本登记',
			lastOk: '上次成功心跳', lastAttempt: '上次尝试', nextAttempt: '下次尝试', seq: '序号', beacon: '局域网信标',
			zoneRouter: '本页的时间都是路由器的时间（UTC{zone}），与日志相同。',
			zoneBrowser: '本页的时间是这台电脑的时间（UTC{zone}）；日志里的是路由器的时间。',
			settingsHead: '设置', enable: '启用助手', labelField: '标签（账本上显示的名字）',
			labelHint: '最多 48 个字符；留空使用默认标签。',
			labelStored: '助手会保存为：{label}', listenRefused: '助手不接受这个地址：{reason}',
			listenReasons: {
				address: '格式应为“地址:端口”，例如 192.168.50.1:8765。',
				'leading-zero': '地址里有以 0 开头的数字（如 050），请去掉开头的 0，例如 192.168.50.1:8765。',
				'not-ipv4': '信标只能用路由器的 IPv4 地址（四组数字），不能用域名或 IPv6 地址。',
				unspecified: '不能用 0.0.0.0（所有地址），请填路由器的局域网地址。',
				port: '端口必须是 8765。',
				other: '地址不符合本页面不认识的规则（{error}）。'
			},
			beaconField: '局域网信标', listenField: '信标地址',
			listenHint: '路由器的局域网 IPv4 地址，端口必须是 8765；留空使用默认地址。',
			save: '保存', once: '立即发送心跳', copy: '复制', copied: '已复制',
			identityHead: '身份备份与迁移', backupField: '备份身份', backup: '下载备份',
			backupWarning: '备份文件里有私钥和它的口令：拿到这个文件的人就能以这台路由器的身份签名。请离线保存，不要发给任何人。迁移到新路由器的步骤：先在这里关闭助手并保存，再备份，然后在新路由器上恢复。',
			restoreField: '恢复身份', restore: '恢复',
			restoreHint: '从本插件的备份恢复密钥、口令、地址、序号和标签。替换文件期间助手会停止，完成后重新启动。',
			replace: '替换', cancel: '取消', logHead: '日志（最新）',
			running: '运行中', stopped: '未运行', disabled: '未启用', clock: '等待路由器时钟', unknown: '未知',
			registeredAs: '已登记，标签：{label}', notRegistered: '未登记', off: '关闭',
			noneYet: '还没有', notScheduled: '未安排（助手没有运行）', afterClock: '路由器时钟校准后（最多 2 分钟）',
			justNow: '刚刚', minutesAgo: '{n} 分钟前', hoursAgo: '{n} 小时前', daysAgo: '{n} 天前',
			soon: '1 分钟内', inMinutes: '{n} 分钟后', timeAgo: '{time}（{ago}）',
			overdue: '{time}（{ago}就该进行，助手可能卡住了）',
			durations: {minutes: '{n} 分钟', hours: '{n} 小时', days: '{n} 天', years: '{n} 年'},
			attemptOk: '{when}：已接受（HTTP {http}）', attemptFailed: '{when}：失败，{class}',
			classes: {
				network: '网络或 DNS', proxy: '代理服务器', tls: '安全连接（TLS）', signature: '签名被拒绝',
				'not-registered': '账本上没有这个助手', sequence: '序号被拒绝', ledger: '账本返回错误',
				local: '路由器上的助手出错', url: '账本网址不对', other: '本页面不认识的失败（{name}）'
			},
			hints: {
				network: '路由器没有连上账本。请检查 WAN 连接和路由器的 DNS（能否解析 ledger.tarn.network）。如果路由器只能通过代理服务器上网，请把代理服务器作为 HTTPS_PROXY 交给助手：{proxySet}，然后点“保存”。',
				proxy: '助手使用的代理服务器（{proxyKey}，作为 HTTPS_PROXY 交给它）连不上，或拒绝了到账本的连接。请检查代理服务器的地址和端口，以及它是否允许 CONNECT 到 ledger.tarn.network:443；不用代理服务器：{proxyRemove}，然后点“保存”。',
				tls: '和账本的安全连接失败。请检查路由器的时钟（日期不对会让有效的证书显得过期或尚未生效）和 CA 证书包（/etc/ssl/certs/ca-certificates.crt 或 SSL_CERT_FILE）。',
				signature: '账本不接受这个助手的签名，修好之前每次心跳都会被拒绝。如果 /jffs/tarn_ledger 里的密钥文件被手动改过，请从备份恢复身份；问题仍在的话请更新插件。',
				'not-registered': '账本上没有（或不再有）这个助手。助手会在下次尝试时重新登记；只有反复出现才需要处理。',
				sequence: '账本已经接受过这把密钥相同或更大的序号，来自另一台路由器（或者来自这里恢复旧备份之前）。',
				ledger: '账本返回了错误，通常是暂时的；助手每 5 分钟会再试一次。',
				local: '助手在路由器上没能完成这一轮（例如 /jffs/tarn_ledger 里的密钥缺失或无法读取，或 /jffs 已满或只读）。详情见下面的日志。',
				url: '助手使用的账本网址（{api}）不通向账本：登记请求得到“找不到”（HTTP 404）。请改正网址，或删除这项设置以使用默认网址：{apiRemove}，然后点“保存”。',
				other: '助手报告了本页面不认识的失败，详情见下面的日志。'
			},
			sequenceStop: '请马上停止另一台使用这个身份的路由器上的助手：两台同时发送时，这台每次都会被拒绝。',
			sequenceScale: '账本最后接受的序号是 {ledgerSeq}，这台路由器发送的是 {seq}，要到序号 {next} 才会重新被接受，还差 {n} 次心跳。按每 5 分钟一次心跳，大约要 {time}，前提是没有别的路由器再用这个身份发送。',
			sequenceCounts: '这里每次尝试序号都会加一，超过账本的序号后就会重新被接受。',
			sequenceNext: '账本最后接受的序号是 {ledgerSeq}，这台路由器发送的是 {seq}，只差一个。下一次心跳（序号 {next}）就会被接受，大约 5 分钟后，前提是没有别的路由器再用这个身份发送。',
			details: '详情：助手的原话',
			noticeDisabled: '助手未启用：打开“启用助手”并保存后，路由器才会向账本发送心跳。',
			noticeStopped: '助手没有在运行，心跳已经停止。点“保存”可以重新启动它；原因见下面的日志。',
			noticeClock: '正在等待路由器时钟校准（最多 2 分钟）后再发送首次心跳，以免心跳带着错误的时间。',
			noticeStarting: '助手已启动，正在进行首次尝试…',
			noticeHealthy: '运行正常，账本接受了上次心跳。',
			noticeFailedNever: '账本还没有接受过心跳：{class}。',
			noticeFailed: '上次尝试失败：{class}。',
			noticeNoRouter: '路由器没有应答，助手的状态未知。',
			noticeNoRouterHint: '登录可能已经过期：请重新登录路由器的管理页面，再打开本页。如果路由器正在重启，请等它恢复。在路由器应答之前，按钮都不可用。',
			noticeOverdue: '本该在 {time} 进行的尝试没有发生：助手可能卡住了。',
			noticeOverdueHint: '点“保存”重新启动助手（设置不变）。如果再次卡住，下面的日志有它最后的步骤。',
			clockLate: '助手启动时路由器时钟还没有校准，那时发出的心跳时间可能不对。',
			saving: '正在保存…', saved: '已保存。', saveFailed: '保存失败，请查看下面的日志。',
			busy: '助手正在启动或停止，请稍后再试。',
			onceSent: '已请求发送心跳，结果几秒后显示。', onceFailed: '没有发送：请先启用助手。',
			notSaved: '没有保存：助手不接受这个信标地址。',
			savedBeaconOff: '已保存。助手不接受这个信标地址，改正之前信标保持关闭。',
			hostPort: '主机:端口', yes: '是', no: '否',
			restoreSsh: '在没有软件中心的路由器上，页面无法把文件发送到路由器。请把备份复制到路由器，再通过 SSH 恢复（要替换另一个身份时加上 --replace；被替换的身份会保留在 /jffs/tarn_ledger/replaced-… 里）：',
			requestFailed: '路由器没有应答。',
			backupWorking: '正在准备备份…',
			backupDone: '已下载 {time} 的备份 {file}。里面有私钥，请妥善保管。',
			backupNoKey: '还没有可以备份的身份：先启用一次助手来生成密钥。',
			backupFailed: '备份失败，请查看下面的日志。',
			lastBackup: '上次备份：{time}', restoredFrom: '恢复自 {time} 的备份',
			restoreNoFile: '请先选择备份文件。', restoreWorking: '正在恢复…期间助手会停止。',
			restored: '已恢复身份 {address}，备份时间 {time}，序号 {seq}。',
			replacedKept: '被替换的身份 {present} 保留在路由器的 {dir} 里。',
			uploadFailed: '文件没能发送到路由器。',
			restoredWarning: '如果这把密钥在 {time} 之后还在另一台路由器上发送心跳，账本会拒绝它的心跳，直到这里的序号超过旧路由器的序号。安全的顺序是：停止旧路由器上的助手、备份、在这里恢复。',
			confirmReplace: '这台路由器已经有另一个身份 {present}。恢复会用 {archive}（备份时间 {time}）替换它；当前密钥的副本会保留在路由器的 /jffs/tarn_ledger/replaced-… 里。要替换吗？',
			refused: '没有恢复：{reason}路由器上的文件没有任何改动。',
			reasons: {
				toolarge: '文件太大，不是本插件的备份。', notbackup: '这不是本插件的备份文件。',
				unsafe: '备份里有不属于备份的内容（路径、链接或文件夹）。',
				incomplete: '备份里缺少 key.json、key.pass、address.txt、seq 或备份记录。',
				badfile: '备份里的文件损坏或对不上。', badkey: '备份里的密钥无法用其口令解开，或与地址不符。',
				busy: '助手正在启动或停止，请稍后再试。', error: '路由器无法写入文件，请查看下面的日志。'
			}
		},
		'zh-TW': {
			docTitle: '軟體中心 - TARN 帳本助手', gap: '', httpStatus: '（HTTP {n}）',
			title: 'TARN 帳本助手', back: '返回軟體中心',
			intro: '路由器用自己的金鑰為每次心跳簽章，登記到 TARN 帳本（TARN Agent Ledger）。私鑰只保存在路由器的 /jffs/tarn_ledger 中，頁面上只顯示 0x 位址。',
			statusHead: '執行狀態', service: '助手程序', address: '助手位址', registration: '帳本登記',
			lastOk: '上次成功心跳', lastAttempt: '上次嘗試', nextAttempt: '下次嘗試', seq: '序號', beacon: '區域網路信標',
			zoneRouter: '本頁的時間都是路由器的時間（UTC{zone}），與日誌相同。',
			zoneBrowser: '本頁的時間是這台電腦的時間（UTC{zone}）；日誌中的是路由器的時間。',
			settingsHead: '設定', enable: '啟用助手', labelField: '標籤（帳本上顯示的名稱）',
			labelHint: '最多 48 個字元；留空使用預設標籤。',
			labelStored: '助手會儲存為：{label}', listenRefused: '助手不接受這個位址：{reason}',
			listenReasons: {
				address: '格式應為「位址:連接埠」，例如 192.168.50.1:8765。',
				'leading-zero': '位址中有以 0 開頭的數字（如 050），請去掉開頭的 0，例如 192.168.50.1:8765。',
				'not-ipv4': '信標只能使用路由器的 IPv4 位址（四組數字），不能用網域名稱或 IPv6 位址。',
				unspecified: '不能用 0.0.0.0（所有位址），請填路由器的區域網路位址。',
				port: '連接埠必須是 8765。',
				other: '位址不符合本頁面不認識的規則（{error}）。'
			},
			beaconField: '區域網路信標', listenField: '信標位址',
			listenHint: '路由器的區域網路 IPv4 位址，連接埠必須是 8765；留空使用預設位址。',
			save: '儲存', once: '立即傳送心跳', copy: '複製', copied: '已複製',
			identityHead: '身分備份與移轉', backupField: '備份身分', backup: '下載備份',
			backupWarning: '備份檔中有私鑰和它的密碼：取得這個檔案的人就能以這台路由器的身分簽章。請離線保存，不要傳給任何人。移轉到新路由器的步驟：先在這裡關閉助手並儲存，再備份，然後在新路由器上還原。',
			restoreField: '還原身分', restore: '還原',
			restoreHint: '從本外掛的備份還原金鑰、密碼、位址、序號和標籤。替換檔案期間助手會停止，完成後重新啟動。',
			replace: '替換', cancel: '取消', logHead: '日誌（最新）',
			running: '執行中', stopped: '未執行', disabled: '未啟用', clock: '等待路由器時鐘', unknown: '未知',
			registeredAs: '已登記，標籤：{label}', notRegistered: '未登記', off: '關閉',
			noneYet: '尚無', notScheduled: '未排定（助手未執行）', afterClock: '路由器時鐘校準後（最多 2 分鐘）',
			justNow: '剛剛', minutesAgo: '{n} 分鐘前', hoursAgo: '{n} 小時前', daysAgo: '{n} 天前',
			soon: '1 分鐘內', inMinutes: '{n} 分鐘後', timeAgo: '{time}（{ago}）',
			overdue: '{time}（{ago}就該進行，助手可能卡住了）',
			durations: {minutes: '{n} 分鐘', hours: '{n} 小時', days: '{n} 天', years: '{n} 年'},
			attemptOk: '{when}：已接受（HTTP {http}）', attemptFailed: '{when}：失敗，{class}',
			classes: {
				network: '網路或 DNS', proxy: '代理伺服器', tls: '安全連線（TLS）', signature: '簽章被拒絕',
				'not-registered': '帳本上沒有這個助手', sequence: '序號被拒絕', ledger: '帳本回傳錯誤',
				local: '路由器上的助手出錯', url: '帳本網址不對', other: '本頁面不認識的失敗（{name}）'
			},
			hints: {
				network: '路由器沒有連上帳本。請檢查 WAN 連線和路由器的 DNS（能否解析 ledger.tarn.network）。如果路由器只能透過代理伺服器上網，請把代理伺服器作為 HTTPS_PROXY 交給助手：{proxySet}，然後按「儲存」。',
				proxy: '助手使用的代理伺服器（{proxyKey}，作為 HTTPS_PROXY 交給它）連不上，或拒絕了到帳本的連線。請檢查代理伺服器的位址和連接埠，以及它是否允許 CONNECT 到 ledger.tarn.network:443；不使用代理伺服器：{proxyRemove}，然後按「儲存」。',
				tls: '與帳本的安全連線失敗。請檢查路由器的時鐘（日期不對會讓有效的憑證看起來已過期或尚未生效）和 CA 憑證包（/etc/ssl/certs/ca-certificates.crt 或 SSL_CERT_FILE）。',
				signature: '帳本不接受這個助手的簽章，修好之前每次心跳都會被拒絕。如果 /jffs/tarn_ledger 中的金鑰檔案被手動修改過，請從備份還原身分；問題仍在的話請更新外掛。',
				'not-registered': '帳本上沒有（或不再有）這個助手。助手會在下次嘗試時重新登記；只有反覆出現才需要處理。',
				sequence: '帳本已經接受過這把金鑰相同或更大的序號，來自另一台路由器（或者來自這裡還原舊備份之前）。',
				ledger: '帳本回傳了錯誤，通常是暫時的；助手每 5 分鐘會再試一次。',
				local: '助手在路由器上沒能完成這一輪（例如 /jffs/tarn_ledger 中的金鑰遺失或無法讀取，或 /jffs 已滿或唯讀）。詳情見下方的日誌。',
				url: '助手使用的帳本網址（{api}）不通往帳本：登記請求得到「找不到」（HTTP 404）。請改正網址，或刪除這項設定以使用預設網址：{apiRemove}，然後按「儲存」。',
				other: '助手回報了本頁面不認識的失敗，詳情見下方的日誌。'
			},
			sequenceStop: '請立即停止另一台使用這個身分的路由器上的助手：兩台同時傳送時，這台每次都會被拒絕。',
			sequenceScale: '帳本最後接受的序號是 {ledgerSeq}，這台路由器傳送的是 {seq}，要到序號 {next} 才會重新被接受，還差 {n} 次心跳。以每 5 分鐘一次心跳計算，大約要 {time}，前提是沒有其他路由器再用這個身分傳送。',
			sequenceCounts: '這裡每次嘗試序號都會加一，超過帳本的序號後就會重新被接受。',
			sequenceNext: '帳本最後接受的序號是 {ledgerSeq}，這台路由器傳送的是 {seq}，只差一個。下一次心跳（序號 {next}）就會被接受，大約 5 分鐘後，前提是沒有其他路由器再用這個身分傳送。',
			details: '詳細資訊：助手的原文',
			noticeDisabled: '助手未啟用：開啟「啟用助手」並儲存後，路由器才會向帳本傳送心跳。',
			noticeStopped: '助手沒有在執行，心跳已經停止。按「儲存」可以重新啟動它；原因見下方的日誌。',
			noticeClock: '正在等待路由器時鐘校準（最多 2 分鐘）後再傳送首次心跳，以免心跳帶著錯誤的時間。',
			noticeStarting: '助手已啟動，正在進行首次嘗試…',
			noticeHealthy: '執行正常，帳本接受了上次心跳。',
			noticeFailedNever: '帳本還沒有接受過心跳：{class}。',
			noticeFailed: '上次嘗試失敗：{class}。',
			noticeNoRouter: '路由器沒有回應，助手的狀態未知。',
			noticeNoRouterHint: '登入可能已經過期：請重新登入路由器的管理頁面，再開啟本頁。如果路由器正在重新啟動，請等它恢復。在路由器回應之前，按鈕都無法使用。',
			noticeOverdue: '本該在 {time} 進行的嘗試沒有發生：助手可能卡住了。',
			noticeOverdueHint: '按「儲存」重新啟動助手（設定不變）。如果再次卡住，下方的日誌有它最後的步驟。',
			clockLate: '助手啟動時路由器時鐘還沒有校準，那時送出的心跳時間可能不對。',
			saving: '正在儲存…', saved: '已儲存。', saveFailed: '儲存失敗，請查看下方的日誌。',
			busy: '助手正在啟動或停止，請稍後再試。',
			onceSent: '已要求傳送心跳，結果幾秒後顯示。', onceFailed: '沒有傳送：請先啟用助手。',
			notSaved: '沒有儲存：助手不接受這個信標位址。',
			savedBeaconOff: '已儲存。助手不接受這個信標位址，改正之前信標保持關閉。',
			hostPort: '主機:連接埠', yes: '是', no: '否',
			restoreSsh: '在沒有軟體中心的路由器上，頁面無法把檔案傳送到路由器。請把備份複製到路由器，再透過 SSH 還原（要替換另一個身分時加上 --replace；被替換的身分會保留在 /jffs/tarn_ledger/replaced-… 中）：',
			requestFailed: '路由器沒有回應。',
			backupWorking: '正在準備備份…',
			backupDone: '已下載 {time} 的備份 {file}。其中有私鑰，請妥善保管。',
			backupNoKey: '還沒有可以備份的身分：先啟用一次助手來產生金鑰。',
			backupFailed: '備份失敗，請查看下方的日誌。',
			lastBackup: '上次備份：{time}', restoredFrom: '還原自 {time} 的備份',
			restoreNoFile: '請先選擇備份檔。', restoreWorking: '正在還原…期間助手會停止。',
			restored: '已還原身分 {address}，備份時間 {time}，序號 {seq}。',
			replacedKept: '被替換的身分 {present} 保留在路由器的 {dir} 中。',
			uploadFailed: '檔案沒能傳送到路由器。',
			restoredWarning: '如果這把金鑰在 {time} 之後還在另一台路由器上傳送心跳，帳本會拒絕它的心跳，直到這裡的序號超過舊路由器的序號。安全的順序是：停止舊路由器上的助手、備份、在這裡還原。',
			confirmReplace: '這台路由器已經有另一個身分 {present}。還原會用 {archive}（備份時間 {time}）替換它；目前金鑰的副本會保留在路由器的 /jffs/tarn_ledger/replaced-… 中。要替換嗎？',
			refused: '沒有還原：{reason}路由器上的檔案沒有任何變動。',
			reasons: {
				toolarge: '檔案太大，不是本外掛的備份。', notbackup: '這不是本外掛的備份檔。',
				unsafe: '備份中有不屬於備份的內容（路徑、連結或資料夾）。',
				incomplete: '備份中缺少 key.json、key.pass、address.txt、seq 或備份紀錄。',
				badfile: '備份中的檔案損壞或對不上。', badkey: '備份中的金鑰無法用其密碼解開，或與位址不符。',
				busy: '助手正在啟動或停止，請稍後再試。', error: '路由器無法寫入檔案，請查看下方的日誌。'
			}
		}
	};

	var t = TEXT.en;
	var platform = null;     // the platform adapter (tarnLedgerPlatform), made at init
	var settings = {};
	var version = '';
	var service = null;      // {state: running|clock|stopped|disabled|unreachable, clock: ok|late}
	var status = null;       // the agent's public status record, null while there is none
	var attempt = null;      // the agent's attempt record, null while there is none
	var logText = '';
	var polling = false;
	var pendingRestore = null;
	var backingUp = false;
	var refreshes = 0;       // polls started, and the last one finished
	var refreshed = 0;
	var shownMessage = null; // what the message under the buttons speaks of (see message())

	// An attempt whose next one is this late (a cycle itself takes up to 45 s) is overdue.
	var OVERDUE_MS = 120000;
	var HEARTBEAT_S = 300;
	// No accepted heartbeat for this long makes a failure that heals by itself an error too.
	var STALE_MS = 3600000;

	function $(id) { return document.getElementById(id); }

	// A member of a record, whatever the record holds: own members only, so that a class named
	// "constructor" or "__proto__" is an unknown name like any other, never something inherited.
	function own(object, key) {
		return object !== null && typeof object === 'object' && typeof key === 'string' &&
			Object.prototype.hasOwnProperty.call(object, key) ? object[key] : undefined;
	}

	// Text only when it is text: a member of another type is no text at all.
	function str(value) { return typeof value === 'string' ? value : ''; }

	function fill(text, values) {
		return text.replace(/\{(\w+)\}/g, function (all, key) {
			var value = own(values, key);
			return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
		});
	}

	function show(id, text, className) {
		var el = $(id);
		el.textContent = text;
		el.className = className || '';
	}

	// Two sentences as the page's language writes them one after the other.
	function join(first, second) { return first && second ? first + t.gap + second : first || second; }

	function pad(n) { return (n < 10 ? '0' : '') + n; }

	// The router's offset from UTC in minutes, as the agent wrote it into its attempt record
	// ("+0800"), or null when the record does not say.
	function routerZone() {
		var m = /^([+-])(\d\d)(\d\d)$/.exec(str(own(attempt, 'zone')));
		if (!m) return null;
		var minutes = Number(m[2]) * 60 + Number(m[3]);
		return m[1] === '-' ? -minutes : minutes;
	}

	// An offset in minutes as "+08:00".
	function zoneName(minutes) {
		var size = Math.abs(minutes);
		return (minutes < 0 ? '-' : '+') + pad(Math.floor(size / 60)) + ':' + pad(size % 60);
	}

	// A time as the router's log writes it (YYYY/MM/DD HH:MM:SS), in the router's zone when the
	// agent said which, else in this computer's.
	function localTime(ms) {
		var zone = routerZone();
		if (zone === null) zone = -new Date(ms).getTimezoneOffset();
		var d = new Date(ms + zone * 60000);
		if (!isFinite(d.getTime())) return '?';
		return d.getUTCFullYear() + '/' + pad(d.getUTCMonth() + 1) + '/' + pad(d.getUTCDate()) + ' ' +
			pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
	}

	function ago(ms) {
		var minutes = Math.floor((Date.now() - ms) / 60000);
		if (minutes < 1) return t.justNow;
		if (minutes < 120) return fill(t.minutesAgo, {n: minutes});
		if (minutes < 48 * 60) return fill(t.hoursAgo, {n: Math.floor(minutes / 60)});
		return fill(t.daysAgo, {n: Math.floor(minutes / 1440)});
	}

	function until(ms) {
		var minutes = Math.round((ms - Date.now()) / 60000);
		return minutes < 1 ? t.soon : fill(t.inMinutes, {n: minutes});
	}

	// A span of time in words, rounded up: "25 minutes", "3 hours", "12 days", "4 years".
	function duration(seconds) {
		var minutes = Math.ceil(seconds / 60);
		if (minutes < 120) return fill(t.durations.minutes, {n: minutes});
		if (minutes < 48 * 60) return fill(t.durations.hours, {n: Math.ceil(minutes / 60)});
		if (minutes < 730 * 1440) return fill(t.durations.days, {n: Math.ceil(minutes / 1440)});
		return fill(t.durations.years, {n: Math.ceil(minutes / 525600)});
	}

	function when(ms) { return fill(t.timeAgo, {time: localTime(ms), ago: ago(ms)}); }

	// The language of the firmware: Simplified Chinese for CN, Traditional for TW, else English.
	function language(lang) {
		lang = String(lang || '').toUpperCase();
		if (lang === 'CN') return 'zh-CN';
		if (lang === 'TW') return 'zh-TW';
		return 'en';
	}

	// The router's skin from <body skin="...">: ROG, TUF, TS, or the default ASUSWRT look.
	function skinOf(value) {
		value = String(value || '').toLowerCase();
		if (value.indexOf('rog') >= 0) return 'rog';
		if (value.indexOf('tuf') >= 0) return 'tuf';
		if (value === 'ts' || value.indexOf('ts_') === 0 || value.indexOf('ts-') === 0) return 'ts';
		return 'asuswrt';
	}

	function request(method, url, body, done, type) {
		var xhr = new XMLHttpRequest();
		xhr.open(method, url, true);
		xhr.timeout = 120000;
		if (type) xhr.responseType = type;
		// A form (the upload) brings its own multipart type and boundary.
		if (typeof body === 'string') xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded; charset=UTF-8');
		xhr.onreadystatechange = function () {
			if (xhr.readyState !== 4) return;
			done(xhr.status, xhr);
		};
		xhr.send(body);
	}

	function getJSON(url, done) {
		request('GET', url, null, function (code, xhr) {
			var data = null;
			if (code === 200) {
				try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
			}
			done(code, data);
		});
	}

	// A file the service or the agent writes for the page, fresh.
	function fileUrl(name) { return platform.file(name) + '?_=' + Date.now(); }

	function translate() {
		var i, nodes = document.querySelectorAll('[data-t]');
		for (i = 0; i < nodes.length; i++) nodes[i].textContent = t[nodes[i].getAttribute('data-t')];
		nodes = document.querySelectorAll('[data-tv]');
		for (i = 0; i < nodes.length; i++) nodes[i].value = t[nodes[i].getAttribute('data-tv')];
		document.title = t[platform.titleKey];
	}

	function defaultListen() {
		var lan = (window.tarnLedgerRouter && tarnLedgerRouter.lanAddress) || '192.168.50.1';
		return lan + ':' + BEACON_PORT;
	}

	// A switch: a checkbox, or (on Merlin's page) the Yes radio button of a Yes/No pair.
	function setSwitch(id, on) {
		$(id).checked = on;
		if ($(id + '_off')) $(id + '_off').checked = !on;
	}

	function showSettings() {
		setSwitch('tl_enable', settings.tarnledger_enable === '1');
		$('tl_label').value = settings.tarnledger_label || '';
		$('tl_label').placeholder = DEFAULT_LABEL;
		setSwitch('tl_beacon', settings.tarnledger_beacon === '1');
		$('tl_listen').value = settings.tarnledger_listen || '';
		$('tl_listen').placeholder = defaultListen();
		$('tl_listen').disabled = !$('tl_beacon').checked;
	}

	// A positive count or time from a record or a setting (a number, or digits), else 0.
	function number(value) {
		var n = typeof value === 'number' ? value : typeof value === 'string' && /^[0-9]+$/.test(value) ? Number(value) : 0;
		return isFinite(n) && n > 0 ? n : 0;
	}

	// KEY=value fields joined by tab characters (the agent's answer to a restore), as an object
	// that has only those keys.
	function fields(text) {
		var result = Object.create(null), parts = String(text).split('\t');
		for (var i = 0; i < parts.length; i++) {
			var eq = parts[i].indexOf('=');
			if (eq > 0) result[parts[i].slice(0, eq)] = parts[i].slice(eq + 1);
		}
		return result;
	}

	// Why the agent refuses a beacon address, in the page's language: the rule the address breaks
	// (the verdict's listenReason), else the agent's own words.
	function listenReason(judged) {
		var rule = str(own(judged, 'listenReason'));
		var said = rule !== 'other' ? str(own(t.listenReasons, rule)) : '';
		return said || fill(t.listenReasons.other, {error: str(own(judged, 'listenError'))});
	}

	// The agent's judgement of the settings: the label it keeps, and whether it takes the beacon's
	// address. Shown beside the fields; done(verdict) gets null when there is none. Where the
	// platform judges what is typed (checksTyped), it is what the fields hold now; else it is
	// what was saved last, which the fields hold after a save or when the page is opened.
	function checkSettings(done) {
		var label = $('tl_label').value, beacon = $('tl_beacon').checked;
		platform.check(label, beacon, $('tl_listen').value, function (result) {
			var judged = null;
			if (typeof result === 'string') {
				try { judged = JSON.parse(result); } catch (e) { judged = null; }
			}
			if (judged && typeof judged.label === 'string' && typeof judged.listenError === 'string') {
				show('tl_label_verdict', judged.labelChanged && label !== '' ? fill(t.labelStored, {label: judged.label}) : '', 'tl-warn');
				show('tl_listen_verdict', beacon && judged.listenError ? fill(t.listenRefused, {reason: listenReason(judged)}) : '', 'tl-bad');
			} else {
				judged = null;
			}
			if (done) done(judged);
		});
	}

	function settingsChanged() {
		$('tl_listen').disabled = !$('tl_beacon').checked;
		// What the last save said is about what was typed before.
		if (shownMessage) message('', '');
		if (platform.checksTyped) {
			checkSettings(null);
		} else {
			// Judged once saved.
			show('tl_label_verdict', '', 'tl-warn');
			show('tl_listen_verdict', '', 'tl-bad');
		}
	}

	// The last attempt, as the agent recorded it; null before the first. Whatever the record
	// holds, each member is of its type or empty.
	function lastAttempt() {
		var type = str(own(attempt, 'type'));
		if (!type) return null;
		return {
			ms: number(own(attempt, 'atMs')), ok: own(attempt, 'ok') === true, http: number(own(attempt, 'http')), type: type,
			kind: str(own(attempt, 'class')), error: str(own(attempt, 'error')),
			seq: number(own(attempt, 'seq')), ledgerSeq: number(own(attempt, 'ledgerSeq'))
		};
	}

	function lastAcceptedMs() {
		if (attempt) return number(own(attempt, 'lastOkMs'));
		return own(status, 'lastOK') === true ? number(own(status, 'lastHeartbeatMs')) : 0;
	}

	// When the running daemon's next attempt was due, when that is past by more than a cycle
	// takes; else 0.
	function overdueMs() {
		var nextMs = number(own(attempt, 'nextMs'));
		return service && service.state === 'running' && nextMs && Date.now() > nextMs + OVERDUE_MS ? nextMs : 0;
	}

	function className(kind) {
		return (kind !== 'other' && str(own(t.classes, kind))) || fill(t.classes.other, {name: kind || '?'});
	}

	// Failures that every attempt meets again until the admin acts.
	var LASTING = {local: true, signature: true, url: true, sequence: true};

	// The commands and values the hints name, as the platform has them.
	function commands() {
		var c = platform.commands;
		return {
			proxySet: fill(str(c.proxySet), {hostPort: t.hostPort}), proxyKey: str(c.proxyKey), proxyRemove: str(c.proxyRemove),
			api: str(own(status, 'api')) || DEFAULT_API, apiRemove: str(c.apiRemove)
		};
	}

	// What to do about a failed attempt. A refused sequence number says first to stop the other
	// router and why; then, when the ledger said which number it had accepted, how far behind this
	// router is: how many heartbeats until its number passes the ledger's, and what that is in
	// time.
	function hint(last) {
		var text = fill((last.kind !== 'other' && str(own(t.hints, last.kind))) || t.hints.other, commands());
		if (last.kind !== 'sequence') return text;
		var behind = last.seq && last.ledgerSeq >= last.seq ? last.ledgerSeq - last.seq + 1 : 0;
		var scale = !behind ? t.sequenceCounts : fill(behind === 1 ? t.sequenceNext : t.sequenceScale, {ledgerSeq: last.ledgerSeq,
			seq: last.seq, next: last.ledgerSeq + 1, n: behind, time: duration(behind * HEARTBEAT_S)});
		return join(t.sequenceStop, join(text, scale));
	}

	// The headline and its hint, in the page's language; the agent's own words go behind the
	// details control.
	function notice() {
		if (service === null) return null;
		var state = service.state;
		if (state === 'unreachable') return {kind: 'bad', title: t.noticeNoRouter, hint: t.noticeNoRouterHint};
		if (state === 'disabled') return {kind: 'warn', title: t.noticeDisabled};
		if (state === 'stopped') return {kind: 'bad', title: t.noticeStopped};
		if (state === 'clock') return {kind: 'info', title: t.noticeClock};
		var last = lastAttempt();
		var late = service.clock === 'late' ? t.clockLate : '';
		var due = overdueMs();
		if (due) {
			return {kind: 'bad', title: fill(t.noticeOverdue, {time: localTime(due)}), hint: join(t.noticeOverdueHint, late),
				agent: last && !last.ok ? last.error : ''};
		}
		if (last === null) return {kind: 'info', title: t.noticeStarting, hint: late};
		if (last.ok) return {kind: 'good', title: t.noticeHealthy, hint: late};
		var okMs = lastAcceptedMs();
		var never = !okMs && own(status, 'registered') !== true;
		return {
			kind: never || own(LASTING, last.kind) === true || Date.now() - okMs > STALE_MS ? 'bad' : 'warn',
			title: fill(never ? t.noticeFailedNever : t.noticeFailed, {'class': className(last.kind)}),
			hint: join(hint(last), late),
			agent: last.error
		};
	}

	// A button that an action of its own disables for a while (Save, Restore) is disabled too
	// while the router does not answer; only what was disabled here is enabled here again.
	function lock(id, locked) {
		var el = $(id);
		if (!el) return;
		if (locked && !el.disabled) {
			el.disabled = true;
			el.setAttribute('data-locked', '1');
		} else if (!locked && el.getAttribute('data-locked')) {
			el.removeAttribute('data-locked');
			el.disabled = false;
		}
	}

	var STATES = {running: 'tl-good', clock: 'tl-warn', stopped: 'tl-bad', disabled: 'tl-warn'};
	var ROWS = ['tl_address', 'tl_registered', 'tl_last_ok', 'tl_last_attempt', 'tl_next_attempt', 'tl_seq', 'tl_beacon_shown'];

	function render() {
		var n = notice();
		$('tl_notice').className = n ? 'tl-notice-' + n.kind : '';
		$('tl_notice_title').textContent = n ? n.title : '';
		$('tl_notice_hint').textContent = n && n.hint ? n.hint : '';
		$('tl_notice_agent').textContent = n && n.agent ? n.agent : '';
		$('tl_details').style.display = n && n.agent ? '' : 'none';

		var shown = str(version) || str(own(status, 'version'));
		show('tl_version', shown ? 'v' + shown : '', 'tl-dim');
		forgetMessage();
		// Nothing is known before the router's first answer.
		if (service === null) return;

		var state = service.state;
		var known = state !== 'unreachable';
		show('tl_service', own(STATES, state) ? t[state] : t.unknown, own(STATES, state) || 'tl-dim');
		var zone = routerZone();
		show('tl_zone', fill(zone === null ? t.zoneBrowser : t.zoneRouter,
			{zone: zoneName(zone === null ? -new Date().getTimezoneOffset() : zone)}), 'tl-hint');

		// The router does not answer: what it said before may no longer hold, and nothing can be
		// asked of it.
		$('tl_copy').disabled = !known;
		$('tl_backup').disabled = backingUp || !known;
		$('tl_once').disabled = !known || settings.tarnledger_enable !== '1';
		lock('tl_save', !known);
		lock('tl_restore', !known);
		if (!known) {
			for (var i = 0; i < ROWS.length; i++) show(ROWS[i], t.unknown, 'tl-dim');
		} else {
			renderRows(state);
		}

		var backupMs = number(settings.tarnledger_backup_ms);
		show('tl_backup_time', backupMs ? fill(t.lastBackup, {time: localTime(backupMs)}) : '', 'tl-dim');
		var restoredMs = number(settings.tarnledger_restored_ms);
		show('tl_restored_time', restoredMs ? fill(t.restoredFrom, {time: localTime(restoredMs)}) : '', 'tl-dim');

		var log = $('tl_log');
		var lines = logText.replace(/\n+$/, '').split('\n');
		var tail = lines.slice(-LOG_LINES).join('\n');
		if (log.textContent !== tail) {
			var atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
			log.textContent = tail;
			if (atBottom) log.scrollTop = log.scrollHeight;
		}
	}

	// The status rows, from what the agent published.
	function renderRows(state) {
		var address = str(own(attempt, 'address')) || str(own(status, 'address'));
		show('tl_address', address || '—', 'tl-mono');
		if (!address) $('tl_copy').disabled = true;

		if (own(status, 'registered') === true) {
			show('tl_registered', fill(t.registeredAs, {label: str(settings.tarnledger_label) || DEFAULT_LABEL}), 'tl-good');
		} else {
			show('tl_registered', t.notRegistered, status ? 'tl-bad' : 'tl-dim');
		}

		var last = lastAttempt();
		var okMs = lastAcceptedMs();
		show('tl_last_ok', okMs ? when(okMs) : t.noneYet,
			!okMs ? 'tl-dim' : last && !last.ok && Date.now() - okMs > STALE_MS ? 'tl-bad' : '');

		if (last === null) {
			show('tl_last_attempt', t.noneYet, 'tl-dim');
		} else {
			var at = last.ms ? when(last.ms) : '—';
			if (last.ok) show('tl_last_attempt', fill(t.attemptOk, {when: at, http: last.http}), 'tl-good');
			else show('tl_last_attempt', fill(t.attemptFailed, {when: at, 'class': className(last.kind)}) +
				(last.http ? fill(t.httpStatus, {n: last.http}) : ''), 'tl-bad');
		}

		var nextMs = number(own(attempt, 'nextMs'));
		var due = overdueMs();
		if (state === 'clock') {
			show('tl_next_attempt', t.afterClock, 'tl-warn');
		} else if (due) {
			show('tl_next_attempt', fill(t.overdue, {time: localTime(due), ago: ago(due)}), 'tl-bad');
		} else if (state === 'running' && nextMs > Date.now()) {
			show('tl_next_attempt', fill(t.timeAgo, {time: localTime(nextMs), ago: until(nextMs)}));
		} else if (state === 'running') {
			// Due now (the cycle may be under way), or not said by the record.
			show('tl_next_attempt', nextMs ? t.soon : t.unknown, 'tl-dim');
		} else {
			show('tl_next_attempt', t.notScheduled, 'tl-dim');
		}

		var seq = own(status, 'seq');
		show('tl_seq', typeof seq === 'number' ? String(seq) : '—');
		var beacon = str(own(status, 'beacon'));
		var beaconOff = !beacon || beacon === 'off';
		show('tl_beacon_shown', beaconOff ? (status ? t.off : '—') : beacon, beaconOff ? 'tl-dim' : 'tl-mono');
	}

	function refresh() {
		if (polling) return;
		polling = true;
		var pending = 4, started = ++refreshes;
		function finished() {
			if (--pending > 0) return;
			polling = false;
			refreshed = started;
			render();
		}
		getJSON(fileUrl(STATUS_FILE), function (code, data) {
			if (code === 200 && data && data.module === 'tarn_ledger') status = data;
			else if (code === 404) status = null;
			finished();
		});
		getJSON(fileUrl(ATTEMPT_FILE), function (code, data) {
			if (code === 200 && data && typeof data.type === 'string') attempt = data;
			else if (code === 404) attempt = null;
			finished();
		});
		request('GET', fileUrl(LOG_FILE), null, function (code, xhr) {
			if (code === 200) logText = xhr.responseText;
			else if (code === 404) logText = '';
			finished();
		});
		platform.serviceState(function (result) {
			if (typeof result !== 'string') {
				service = {state: 'unreachable', clock: 'ok'};
			} else {
				var parts = result.split(' ');
				service = {state: parts[0], clock: parts[1] === 'late' ? 'late' : 'ok'};
			}
			finished();
		});
	}

	function loadSettings(done) {
		platform.loadSettings(function (loaded) {
			settings = loaded || {};
			done();
		});
	}

	// The message under the buttons says how an action went, and goes once what it speaks of has
	// changed: after "heartbeat requested", a new attempt; after anything else, the agent's state,
	// as the router reports it after the message (a save's restart has then happened).
	function message(text, className) {
		show('tl_message', text, className);
		var once = text === t.onceSent;
		shownMessage = !text || text === t.saving ? null
			: {about: once ? attemptNow : serviceNow, after: refreshes, seen: once ? attemptNow() : null};
	}

	function attemptNow() { return str(own(attempt, 'type')) + ' ' + number(own(attempt, 'atMs')); }

	function serviceNow() {
		return service ? service.state + ' ' + service.clock + ' ' + str(settings.tarnledger_enable) : '';
	}

	function forgetMessage() {
		var m = shownMessage;
		if (!m) return;
		if (m.seen === null) {
			if (refreshed > m.after) m.seen = m.about();
		} else if (m.about() !== m.seen) {
			shownMessage = null;
			show('tl_message', '', '');
		}
	}

	// After a save: the answer, and the settings as now stored.
	function saved(fields, result, judged) {
		$('tl_save').disabled = false;
		if (result === null) {
			message(t.requestFailed, 'tl-bad');
			return;
		}
		for (var key in fields) settings[key] = fields[key];
		$('tl_label').value = fields.tarnledger_label;
		if (result !== 'ok') message(result === 'busy' ? t.busy : t.saveFailed, 'tl-bad');
		else if (judged && $('tl_beacon').checked && judged.listenError) message(t.savedBeaconOff, 'tl-warn');
		else message(t.saved, 'tl-good');
		// What was stored shows at once, not only when the next poll comes back.
		render();
		refresh();
	}

	function typedSettings(label) {
		return {
			tarnledger_enable: $('tl_enable').checked ? '1' : '0',
			tarnledger_label: label,
			tarnledger_beacon: $('tl_beacon').checked ? '1' : '0',
			tarnledger_listen: $('tl_listen').value
		};
	}

	// Save: where the platform judges what is typed, the agent judges the settings first; they are
	// stored (the label as the agent keeps it) and the agent restarted only when it takes them.
	// Elsewhere they are stored as typed and the agent restarted, and its judgement of them is
	// shown afterwards (a beacon address it refuses leaves the beacon off).
	function save() {
		$('tl_save').disabled = true;
		message(t.saving, 'tl-dim');
		if (!platform.checksTyped) {
			var typed = typedSettings($('tl_label').value);
			platform.save(typed, function (result) {
				if (result !== 'ok') return saved(typed, result, null);
				checkSettings(function (judged) { saved(typed, result, judged); });
			});
			return;
		}
		checkSettings(function (judged) {
			if (judged === null) {
				$('tl_save').disabled = false;
				message(t.requestFailed, 'tl-bad');
				return;
			}
			if ($('tl_beacon').checked && judged.listenError) {
				$('tl_save').disabled = false;
				message(t.notSaved, 'tl-bad');
				return;
			}
			var fields = typedSettings($('tl_label').value === '' ? '' : judged.label);
			platform.save(fields, function (result) {
				show('tl_label_verdict', '', 'tl-warn');
				saved(fields, result, null);
			});
		});
	}

	function heartbeatNow() {
		$('tl_once').disabled = true;
		platform.run(['once'], function (result) {
			if (result === 'ok') message(t.onceSent, 'tl-good');
			else message(result === null ? t.requestFailed : t.onceFailed, 'tl-bad');
			setTimeout(refresh, 3000);
			render();
		});
	}

	function copyAddress() {
		var text = $('tl_address').textContent;
		if (!/^0x/.test(text)) return;
		function done() {
			show('tl_copied', ' ' + t.copied, 'tl-good');
			setTimeout(function () { show('tl_copied', '', 'tl-good'); }, 2000);
		}
		// The router's page is plain http, where the clipboard API is usually missing.
		if (navigator.clipboard && window.isSecureContext) {
			navigator.clipboard.writeText(text).then(done, function () {});
			return;
		}
		var area = document.createElement('textarea');
		area.value = text;
		area.style.position = 'fixed';
		area.style.opacity = '0';
		document.body.appendChild(area);
		area.select();
		try { if (document.execCommand('copy')) done(); } catch (e) { /* nothing copied */ }
		document.body.removeChild(area);
	}

	function identityMessage(text, className) { show('tl_identity_message', text, className); }

	// A backup's time for its file name, as the page shows it: 20260520-1403.
	function fileStamp(ms) {
		return localTime(ms).slice(0, 16).replace(/[/:]/g, '').replace(' ', '-');
	}

	// The archive is made on the router, fetched once into the browser, handed to the user as a
	// download, and then removed from the router.
	function backup() {
		backingUp = true;
		$('tl_backup').disabled = true;
		identityMessage(t.backupWorking, 'tl-dim');
		platform.run(['backup'], function (result) {
			var parts = typeof result === 'string' ? result.split(' ') : [];
			if (parts[0] !== 'ok' || !/^tarnledger_backup_[0-9a-f]+\.tar\.gz$/.test(parts[1] || '')) {
				backingUp = false;
				$('tl_backup').disabled = false;
				if (result === null) identityMessage(t.requestFailed, 'tl-bad');
				else if (result === 'nokey') identityMessage(t.backupNoKey, 'tl-bad');
				else if (result === 'busy') identityMessage(t.busy, 'tl-bad');
				else identityMessage(t.backupFailed, 'tl-bad');
				return;
			}
			var served = parts[1];
			var taken = number(parts[2]) || Date.now();
			request('GET', fileUrl(served), null, function (code, xhr) {
				platform.run(['backup_done', served], function () {});
				backingUp = false;
				$('tl_backup').disabled = false;
				if (code !== 200 || !xhr.response) {
					identityMessage(t.backupFailed, 'tl-bad');
					return;
				}
				var address = (attempt && attempt.address) || (status && status.address) || '';
				var file = 'tarnledger-backup-' + (address ? address.slice(0, 10) + '-' : '') + fileStamp(taken) + '.tar.gz';
				var link = document.createElement('a');
				link.href = URL.createObjectURL(xhr.response);
				link.download = file;
				document.body.appendChild(link);
				link.click();
				document.body.removeChild(link);
				setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
				settings.tarnledger_backup_ms = String(taken);
				identityMessage(fill(t.backupDone, {time: localTime(taken), file: file}), 'tl-warn');
				render();
			}, 'blob');
		});
	}

	function cancelRestore() {
		pendingRestore = null;
		$('tl_confirm').className = '';
		identityMessage('', '');
	}

	// The agent's answer to a restore: its KEY=value lines joined by tabs, or the script's own
	// "busy" or "error".
	function restoreAnswer(result) {
		var answer = typeof result === 'string' ? fields(result) : {};
		$('tl_restore').disabled = false;
		if (answer.RESULT === 'confirm') {
			$('tl_confirm_text').textContent = fill(t.confirmReplace, {
				present: answer.PRESENT && answer.PRESENT !== 'unknown' ? answer.PRESENT : '?',
				archive: answer.ADDRESS || '?', time: localTime(number(answer.TAKEN_MS))
			});
			$('tl_confirm').className = 'tl-open';
			identityMessage('', '');
			return;
		}
		pendingRestore = null;
		$('tl_confirm').className = '';
		if (answer.RESULT === 'restored') {
			var taken = localTime(number(answer.TAKEN_MS));
			var kept = answer.REPLACED ? t.gap + fill(t.replacedKept, {present: answer.PRESENT || '?', dir: answer.REPLACED}) : '';
			identityMessage(fill(t.restored, {address: answer.ADDRESS, time: taken, seq: answer.SEQ}) + kept + t.gap +
				fill(t.restoredWarning, {time: taken}), 'tl-good');
			loadSettings(function () { showSettings(); checkSettings(null); refresh(); });
			return;
		}
		if (result === null) {
			identityMessage(t.requestFailed, 'tl-bad');
			return;
		}
		var reason = answer.RESULT === 'refused' && own(t.reasons, answer.REASON) ? t.reasons[answer.REASON]
			: result === 'busy' ? t.reasons.busy : t.reasons.error;
		identityMessage(fill(t.refused, {reason: reason}), 'tl-bad');
	}

	// The file goes to the router the platform's way (platform.upload, under the name the service
	// script expects); then the script, told the name, hands it to the agent and deletes it.
	function sendRestore(replace) {
		$('tl_restore').disabled = true;
		identityMessage(t.restoreWorking, 'tl-dim');
		platform.upload(RESTORE_UPLOAD, pendingRestore, function (ok) {
			if (!ok) {
				$('tl_restore').disabled = false;
				identityMessage(t.uploadFailed, 'tl-bad');
				return;
			}
			var params = ['restore', RESTORE_UPLOAD];
			if (replace) params.push('replace');
			platform.run(params, restoreAnswer);
		});
	}

	function restore(replace) {
		if (replace && pendingRestore) {
			$('tl_confirm').className = '';
			sendRestore(true);
			return;
		}
		var input = $('tl_restore_file');
		var file = input.files && input.files[0];
		if (!file) {
			identityMessage(t.restoreNoFile, 'tl-bad');
			return;
		}
		if (file.size > BACKUP_MAX) {
			identityMessage(fill(t.refused, {reason: t.reasons.toolarge}), 'tl-bad');
			return;
		}
		pendingRestore = file;
		sendRestore(false);
	}

	function init() {
		platform = tarnLedgerPlatform({request: request, getJSON: getJSON});
		t = TEXT[language(window.tarnLedgerRouter && tarnLedgerRouter.lang)];
		document.body.classList.add('tl-skin-' + skinOf(document.body.getAttribute('skin')));
		platform.showMenu();
		translate();
		platform.loadVersion(function (loaded) {
			version = loaded || '';
			render();
		});
		loadSettings(function () {
			showSettings();
			checkSettings(null);
			refresh();
		});
		setInterval(refresh, POLL_MS);
	}

	return {init: init, save: save, heartbeatNow: heartbeatNow, copyAddress: copyAddress,
		settingsChanged: settingsChanged, backup: backup, restore: restore, cancelRestore: cancelRestore, texts: TEXT};
})();

function init() { tarnLedger.init(); }
