// Santa telemetry of our own making: JSON lines in the shape Santa writes
// and the collector reads (an envelope with event_time, event_id and
// boot_session_uuid, beside the event under its kind's key), so that the
// fleet, the acceptance test and the collector's end-to-end tests have
// telemetry to replay from a clone of this repository alone.
//
// A generator is deterministic by seed: the same seed gives the same lines,
// event ids included. The mix covers executions Santa allowed and blocked,
// file access, Gatekeeper overrides, XProtect detections, launch items and
// TCC changes, and records of kinds the collector does not know (which it
// skips); on request, one line longer than the collector's line limit.
//
// usage: node santa.mjs [--seed N] [--count N] [--start ISO-TIME] [--oversized BYTES]
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

// mulberry32: small, fast and the same on every platform.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const USERS = ['ada', 'grace', 'linus', 'margaret', 'root'];
const BINARIES = [
  ['/usr/bin/curl', 'com.apple.curl', '', true],
  ['/bin/zsh', 'com.apple.zsh', '', true],
  ['/Applications/Slack.app/Contents/MacOS/Slack', 'com.tinyspeck.slackmacgap', 'BQR82RBBHL', false],
  ['/Users/Shared/.cache/updater', 'updater', '', false],
  ['/opt/homebrew/bin/python3', 'org.python.python', '', false],
];
// Kinds that Santa logs and the collector does not read.
const UNKNOWN_KINDS = ['disk', 'login_window_session', 'bundle', 'allowlist'];

function hex(next, digits) {
  let out = '';
  for (let i = 0; i < digits; i++) out += Math.floor(next() * 16).toString(16);
  return out;
}

function pick(next, list) {
  return list[Math.floor(next() * list.length)];
}

function actor(next, [path, signingId, teamId, platform]) {
  const user = pick(next, USERS);
  return {
    id: { pid: 100 + Math.floor(next() * 60000), pidversion: 1 },
    effective_user: { uid: user === 'root' ? 0 : 501, name: user },
    is_platform_binary: platform,
    code_signature: { signing_id: signingId, team_id: teamId },
    executable: { path, hash: { type: 'HASH_ALGO_SHA256', hash: hex(next, 64) }, truncated: false },
  };
}

// Each entry: the event key and a payload maker.
const KINDS = [
  ['execution', (next) => ({
    instigator: actor(next, BINARIES[1]),
    target: actor(next, pick(next, BINARIES)),
    decision: 'DECISION_ALLOW', reason: 'REASON_BINARY', mode: 'MODE_MONITOR', static_rule: false,
  })],
  ['execution', (next) => ({
    instigator: actor(next, BINARIES[1]),
    target: actor(next, BINARIES[3]),
    decision: 'DECISION_DENY', reason: 'REASON_UNKNOWN', mode: 'MODE_LOCKDOWN', static_rule: next() < 0.5,
  })],
  ['file_access', (next) => ({
    instigator: actor(next, pick(next, BINARIES)),
    target: { path: pick(next, ['/Users/ada/Library/Keychains/login.keychain-db', '/etc/sudoers', '/Users/grace/.ssh/id_ed25519']) },
    policy_name: 'SensitiveFiles', policy_version: '3', access_type: 'ACCESS_TYPE_OPEN',
    policy_decision: next() < 0.5 ? 'POLICY_DECISION_DENIED' : 'POLICY_DECISION_ALLOWED_AUDIT_ONLY',
  })],
  ['gatekeeper_override', (next) => ({
    instigator: actor(next, BINARIES[1]),
    target: { path: '/Users/ada/Downloads/Unsigned.app' },
    code_signature: { signing_id: 'com.example.unsigned', team_id: '' },
  })],
  ['xprotect', (next) => ({
    detected: {
      instigator: actor(next, pick(next, BINARIES)),
      signature_version: '5287', malware_identifier: 'OSX.Adload', incident_identifier: hex(next, 16),
      detected_path: '/Users/grace/Downloads/installer.pkg',
    },
  })],
  ['launch_item', (next) => ({
    instigator: actor(next, BINARIES[3]),
    action: 'ACTION_ADD', item_type: 'ITEM_TYPE_AGENT',
    item_path: '/Users/ada/Library/LaunchAgents/com.updater.plist',
    executable_path: BINARIES[3][0], managed: false,
  })],
  ['tcc_modification', (next) => ({
    instigator: actor(next, BINARIES[2]),
    service: 'kTCCServiceScreenCapture', identity: BINARIES[2][1], identity_type: 'IDENTITY_TYPE_BUNDLE_ID',
    event_type: 'EVENT_TYPE_CREATE', authorization_right: 'AUTHORIZATION_RIGHT_ALLOWED',
    authorization_reason: 'AUTHORIZATION_REASON_USER_CONSENT',
  })],
];

// `count` lines (without line feeds) from `seed`. Event times step forward
// a few seconds each from `start` (Date or ISO text). With `oversized` set,
// the middle line is padded to that many bytes.
export function santaTelemetry({ seed = 1, count = 10, start = '2026-01-01T00:00:00Z', oversized = 0 } = {}) {
  const next = random(seed);
  const boot = `${hex(next, 8)}-${hex(next, 4)}-4${hex(next, 3)}-a${hex(next, 3)}-${hex(next, 12)}`;
  let time = new Date(start).getTime();
  const lines = [];
  for (let i = 0; i < count; i++) {
    time += 1000 + Math.floor(next() * 5000);
    const micros = String(Math.floor(next() * 1e6)).padStart(6, '0');
    const record = {
      event_time: `${new Date(time).toISOString().slice(0, 19)}.${micros}Z`,
      event_id: hex(next, 32),
      boot_session_uuid: boot,
    };
    if (next() < 0.1) {
      record[pick(next, UNKNOWN_KINDS)] = { instigator: actor(next, BINARIES[0]) };
    } else {
      const [kind, make] = pick(next, KINDS);
      record[kind] = make(next);
    }
    if (oversized && i === Math.floor(count / 2)) {
      const text = JSON.stringify(record);
      record.padding = 'x'.repeat(Math.max(0, oversized - text.length - 14));
    }
    lines.push(JSON.stringify(record));
  }
  return lines;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      seed: { type: 'string', default: '1' },
      count: { type: 'string', default: '10' },
      start: { type: 'string', default: '2026-01-01T00:00:00Z' },
      oversized: { type: 'string', default: '0' },
    },
  });
  const lines = santaTelemetry({
    seed: Number(values.seed), count: Number(values.count), start: values.start, oversized: Number(values.oversized),
  });
  process.stdout.write(lines.map((line) => `${line}\n`).join(''));
}
