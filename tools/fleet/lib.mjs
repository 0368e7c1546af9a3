// The pieces of a whole Varnholt installation on one Linux machine: the
// appliance served from its launcher, an administrator in a headless
// Chromium with a virtual passkey, and simulated Macs. A simulated Mac is a
// directory that stands for its filesystem root: the real keychain launcher
// and runtime are installed where the package puts them, the system tools
// they call (launchctl, pfctl, codesign, pkgutil) are the stand-ins of
// tests/fakes (ps among them, so each Mac has a process list of its own),
// and the binaries are told to treat the directory as "/" and
// the machine as a Mac through their test seams (so they must be built with
// VARNHOLT_TEST_SEAMS).
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { santaTelemetry } from './santa.mjs';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const CHROMIUM = process.env.VARNHOLT_CHROMIUM || '/usr/bin/chromium';

// playwright-core as scripts/install-deps installs it: `{ chromium }`, or
// `{ missing }` saying which of the two is absent, for a test to report
// itself skipped with.
export function findChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    return { missing: `${CHROMIUM} is not installed (scripts/install-deps installs it)` };
  }
  try {
    const require = createRequire(import.meta.url);
    const driver = require(path.join(SOURCE_DIR, 'tests', 'browser', 'node_modules', 'playwright-core'));
    return { chromium: driver.chromium };
  } catch {
    return { missing: 'tests/browser/node_modules is missing (scripts/install-deps runs npm ci there)' };
  }
}

export function loadChromium() {
  return findChromium().chromium || null;
}

// `message` is a text or a function (possibly async) that makes one: the
// text often quotes output that only exists once the wait has failed.
export async function waitFor(probe, timeoutMs, message) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(typeof message === 'function' ? await message() : message);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A self-signed certificate for localhost, which is also the trust anchor
// the simulated Macs are given.
export function makeCertificate(directory) {
  fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
  const key = path.join(directory, 'localhost.key');
  const cert = path.join(directory, 'localhost.pem');
  if (!fs.existsSync(key) || !fs.existsSync(cert)) {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '365', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
      '-addext', 'extendedKeyUsage=serverAuth',
    ], { stdio: 'ignore' });
    fs.chmodSync(key, 0o600);
  }
  return { key, cert };
}

// `varnholt-runtime standalone-appliance serve` under `root`. Resolves once
// it listens, with the bootstrap token it printed (or null when an
// administrator exists already). `networkBaseDomain` gives networks their
// login namespaces, which endpoint accounts need.
export async function startAppliance({ runtime, root, port, tls, rules, log, networkBaseDomain }) {
  const origin = `https://localhost:${port}`;
  const child = spawn(runtime, [
    'standalone-appliance', 'serve', '--root', root, '--rules', rules,
    '--admin-origin', origin, '--rp-id', 'localhost', '--host', '127.0.0.1', '--port', String(port),
    '--tls-certificate', tls.cert, '--tls-private-key', tls.key, '--worker-interval-seconds', '0.5',
    ...(networkBaseDomain ? ['--network-base-domain', networkBaseDomain] : []),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const remember = (chunk) => {
    output += chunk;
    if (log) fs.appendFileSync(log, chunk);
  };
  child.stdout.on('data', remember);
  child.stderr.on('data', remember);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`the appliance did not start:\n${output}`);
    return output.includes('listening on') || (await reachable(port));
  }, 120_000, () => `the appliance did not start:\n${output}`);
  const match = output.match(/bootstrap token \(expires in \d+ seconds\):\n(\S+)/);
  return {
    origin, port, child, exited,
    token: match ? match[1] : null,
    output: () => output,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

function reachable(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A Chromium of its own on `profile`, with a virtual platform authenticator
// that answers every passkey ceremony at once. `options` adds to or
// overrides the launch options (a viewport, bypassCSP).
export async function openPasskeyBrowser(chromium, profile, options = {}) {
  fs.mkdirSync(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    ignoreHTTPSErrors: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ...options,
  });
  const page = context.pages()[0] || (await context.newPage());
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
      hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  return { context, page, cdp, authenticatorId };
}

// One person in a Chromium of their own, with a virtual platform
// authenticator. Everything runs from page context, over the routes.
export class Person {
  static async open(chromium, profile) {
    const { context, page, cdp, authenticatorId } =
      await openPasskeyBrowser(chromium, profile, { bypassCSP: true });
    return new Person(context, page, cdp, authenticatorId);
  }

  constructor(context, page, cdp, authenticatorId) {
    Object.assign(this, { context, page, cdp, authenticatorId, csrf: '', network: null });
  }

  // The network later requests act on (the `x-network-id` selection a
  // platform owner makes); null for the person's home network.
  select(tenantId) {
    this.network = tenantId;
    return this;
  }

  async visit(origin) {
    this.origin = origin;
    await this.page.goto(`${origin}/health`);
  }

  async api(method, target, body) {
    return this.page.evaluate(async ({ method, target, body, csrf, network }) => {
      const headers = {};
      if (body !== undefined) headers['content-type'] = 'application/json';
      if (csrf) headers['x-csrf-token'] = csrf;
      if (network) headers['x-network-id'] = network;
      const answer = await fetch(target, {
        method, headers, credentials: 'same-origin',
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await answer.text();
      let parsed;
      try { parsed = JSON.parse(text); } catch { parsed = text; }
      return { status: answer.status, body: parsed };
    }, { method, target, body, csrf: this.csrf, network: this.network });
  }

  async expect(status, method, target, body) {
    const answer = await this.api(method, target, body);
    if (answer.status !== status) {
      throw new Error(`${method} ${target}: ${answer.status} ${JSON.stringify(answer.body)}`);
    }
    return answer.body;
  }

  async create(options) {
    return this.page.evaluate(async (options) => {
      const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(options);
      return (await navigator.credentials.create({ publicKey })).toJSON();
    }, options);
  }

  async get(options) {
    return this.page.evaluate(async (options) => {
      const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(options);
      return (await navigator.credentials.get({ publicKey })).toJSON();
    }, options);
  }

  async bootstrap(token, { slug, network, email, name }) {
    const options = await this.expect(200, 'POST', '/v1/bootstrap/options', {
      token, tenant_slug: slug, tenant_display_name: network, email, display_name: name,
    });
    const credential = await this.create(options.options);
    const session = await this.expect(200, 'POST', '/v1/bootstrap/complete', {
      token, challenge_id: options.challenge_id, credential,
    });
    this.csrf = session.csrf_token;
    return session;
  }

  async acceptInvitation(token) {
    const options = await this.expect(200, 'POST', '/v1/auth/invites/options', { token });
    const credential = await this.create(options.options);
    const session = await this.expect(200, 'POST', '/v1/auth/invites/complete', {
      token, challenge_id: options.challenge_id, credential,
    });
    this.csrf = session.csrf_token;
    return session;
  }

  async signIn({ slug, email }) {
    const options = await this.expect(200, 'POST', '/v1/auth/login/options', { tenant_slug: slug, email });
    const credential = await this.get(options.options);
    const session = await this.expect(200, 'POST', '/v1/auth/login/complete', {
      challenge_id: options.challenge_id, credential,
    });
    this.csrf = session.csrf_token;
    return session;
  }

  // The authenticator's credentials (private keys included), so that a later
  // run can sign in as the same person; and putting them back.
  async exportCredentials() {
    const { credentials } = await this.cdp.send('WebAuthn.getCredentials', {
      authenticatorId: this.authenticatorId,
    });
    return credentials;
  }

  async importCredentials(credentials) {
    for (const credential of credentials) {
      await this.cdp.send('WebAuthn.addCredential', { authenticatorId: this.authenticatorId, credential });
    }
  }

  async close() {
    await this.context.close();
  }
}

// `count` Santa log lines from our own generator (tools/fleet/santa.mjs),
// timed from now. Without a seed each call draws one, so every call is new
// telemetry; with one the lines (event ids included) are always the same.
export function santaLines(count, seed = crypto.randomInt(2 ** 31)) {
  return santaTelemetry({ seed, count, start: new Date(Date.now() - count * 6000) });
}

const SANTA_DAEMON = '/Library/SystemExtensions/com.northpolesec.santa.daemon/santad';
const SUPPORT = '/Library/Application Support/Varnholt';
const UNINSTALL_CONFIRMATION = 'NJDAVBJMY-NLGDNUWQ';

// A Mac under `root`, with the installed package's layout.
export class SimulatedMac {
  constructor({ root, deviceId, displayName, runtime, launcher, port, caFile }) {
    Object.assign(this, { root, deviceId, displayName, runtime, launcher, port, caFile });
  }

  at(absolute) { return path.join(this.root, absolute); }
  get config() { return this.at(`${SUPPORT}/collector.yml`); }
  get santaLog() { return this.at('/var/db/santa/santa.log'); }
  get pfctlCalls() { return this.at('/sbin/pfctl.calls'); }
  get statusSnapshot() { return this.at('/Library/Varnholt/status/agent-status.json'); }
  // The installer package as downloaded, for the acceptance walk.
  get package() { return this.at('/Users/Shared/Varnholt.pkg'); }

  env() {
    return {
      ...process.env,
      VARNHOLT_TEST_ROOT: this.root,
      VARNHOLT_TEST_SYSTEM_NAME: 'Darwin',
      VARNHOLT_TEST_MACHINE: 'arm64',
      VARNHOLT_TEST_OS_VERSION: '15.2',
      VARNHOLT_TEST_HOST_NAME: this.deviceId,
      VARNHOLT_TEST_EUID: '0',
      VARNHOLT_TEST_PACKAGE_OWNER: String(process.getuid()),
      VARNHOLT_TEST_PF_STATE_OWNER: '1',
      SSL_CERT_FILE: this.caFile,
    };
  }

  put(absolute, text, mode) {
    const file = this.at(absolute);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
    fs.chmodSync(file, mode);
  }

  // The binaries are linked where they can be (same filesystem), copied
  // otherwise: the package checks want regular files, not symbolic links.
  installBinary(absolute, source) {
    const file = this.at(absolute);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.rmSync(file, { force: true });
    try {
      fs.linkSync(source, file);
    } catch {
      fs.copyFileSync(source, file);
    }
    fs.chmodSync(file, 0o755);
  }

  installed() { return fs.existsSync(this.config); }

  // The Mac before the package: the system tools (the stand-ins of
  // tests/fakes), Santa running, and the downloaded package.
  prepare() {
    const fakes = path.join(SOURCE_DIR, 'tests', 'fakes');
    for (const [tool, target] of [['launchctl', '/bin/launchctl'], ['codesign', '/usr/bin/codesign'],
      ['pkgutil', '/usr/sbin/pkgutil'], ['pfctl', '/sbin/pfctl'], ['ps', '/bin/ps'],
      ['spctl', '/usr/sbin/spctl'], ['xcrun', '/usr/bin/xcrun'], ['security', '/usr/bin/security']]) {
      this.put(target, fs.readFileSync(path.join(fakes, tool)), 0o755);
    }
    this.put('/var/fake-tools/receipts', '', 0o644);
    // The Mac's own process list (the ps stand-in reads it): Santa's
    // daemon runs until removeSanta() takes it away.
    this.put('/bin/ps.processes', `${SANTA_DAEMON}\n/sbin/launchd\n/usr/libexec/logd\n`, 0o644);
    fs.mkdirSync(this.at('/Applications/Santa.app'), { recursive: true });
    this.put('/var/db/santa/santa.log', '', 0o644);
    this.put('/Users/Shared/Varnholt.pkg', `xar! Varnholt for ${this.deviceId}`, 0o644);
    // Where the Mac application hands its enrollment requests to the root side.
    fs.mkdirSync(this.at('/private/var/tmp'), { recursive: true });
    fs.chmodSync(this.at('/private/var/tmp'), 0o1777);
  }

  // What the package installs. With `accountServer`, the package was built
  // for this appliance (its installer defaults name it) and the Mac is not
  // yet anyone's: a person connects it through the account handoff.
  install({ accountServer = false } = {}) {
    if (!fs.existsSync(this.at('/bin/launchctl'))) this.prepare();
    this.put('/var/fake-tools/receipts', 'com.varnholt.agent\n', 0o644);
    this.installBinary('/Library/Varnholt/bin/varnholt', this.launcher);
    this.installBinary('/Library/Varnholt/bin/varnholt-runtime', this.runtime);
    this.put(`${SUPPORT}/agents.yml`, [
      'agents:',
      '  - agent_id: santa',
      '    display_name: Santa',
      '    process_names: [santad]',
      `    install_paths: ["${this.at('/Applications/Santa.app')}"]`,
      '',
    ].join('\n'), 0o644);
    const definition = [
      'api_host: localhost',
      `api_port: ${accountServer ? 443 : this.port}`,
      `device_id: ${accountServer ? 'unconfigured' : this.deviceId}`,
      'credential_source: macos_system_keychain',
      'access_proxy_required: false',
      'keychain_service: com.varnholt.collector.v2',
      `controls_path: "${this.at(`${SUPPORT}/agents.yml`)}"`,
      `spool_path: "${this.at(`${SUPPORT}/varnholt-agent-spool.db`)}"`,
      `status_snapshot_path: "${this.statusSnapshot}"`,
      'response_adapter_enabled: true',
      `response_state_path: "${this.at(`${SUPPORT}/response/pf-state.json`)}"`,
      'retry_backoff_initial_seconds: 1',
      'retry_backoff_max_seconds: 5',
      'retry_backoff_jitter_ratio: 0',
      'santa:',
      '  enabled: true',
      `  log_path: "${this.santaLog}"`,
      '',
    ].join('\n');
    this.put(`${SUPPORT}/collector.yml`, definition, 0o600);
    this.put(`${SUPPORT}/collector.default.yml`, definition, 0o644);
    const launcherPath = this.at('/Library/Varnholt/bin/varnholt');
    this.put('/Library/LaunchDaemons/com.varnholt.agent.plist', [
      '<?xml version="1.0" encoding="UTF-8"?>',
      '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">',
      '<plist version="1.0"><dict>',
      '<key>Label</key><string>com.varnholt.agent</string>',
      `<key>ProgramArguments</key><array><string>${launcherPath}</string><string>agent</string>`,
      `<string>--config</string><string>${this.config}</string></array>`,
      '<key>RunAtLoad</key><true/><key>Disabled</key><true/>',
      '<key>StartInterval</key><integer>60</integer>',
      '<key>StandardOutPath</key><string>/var/log/varnholt-agent.log</string>',
      '</dict></plist>', '',
    ].join('\n'), 0o644);
    for (const rule of fs.readdirSync(path.join(SOURCE_DIR, 'data', 'rules'))) {
      this.put(`/Library/Varnholt/rules/${rule}`,
        fs.readFileSync(path.join(SOURCE_DIR, 'data', 'rules', rule)), 0o644);
    }
    this.put('/Library/Varnholt/installer/account-server.default.json', accountServer
      ? JSON.stringify({
        schema_version: 'varnholt-account-installer-v1', mode: 'account', api_host: 'localhost', api_port: this.port,
      })
      : '{}', 0o644);
    fs.mkdirSync(this.at('/Library/Varnholt/status'), { recursive: true });
    this.put('/Applications/Varnholt.app/Contents/Info.plist', '<plist/>', 0o644);
    this.put('/Applications/Varnholt.app/Contents/MacOS/Varnholt', 'bin', 0o755);
    this.put('/var/log/varnholt-agent.log', '', 0o644);
  }

  // The root command the package, launchd or the Mac application starts.
  run(args, input) {
    return runChild(this.at('/Library/Varnholt/bin/varnholt'), args, this.env(), input);
  }

  // `varnholt-runtime agent-enroll` with the code on standard input.
  enroll(code) {
    return this.run([
      'agent-enroll', '--config', this.config, '--api-host', 'localhost',
      '--api-port', String(this.port), '--device-id', this.deviceId,
      '--display-name', this.displayName, '--token-stdin',
    ], `${code}\n`);
  }

  // The account handoff's profile: the pinned appliance and the identity
  // the Mac application asks a grant for.
  accountProfile() {
    return JSON.parse(fs.readFileSync(this.at('/Library/Varnholt/status/account-server.json'), 'utf8'));
  }

  membership() {
    return JSON.parse(fs.readFileSync(this.at('/Library/Varnholt/status/network-membership.json'), 'utf8'));
  }

  // What the Mac application does with a grant: it writes the request where
  // only its user can read it and has the root side consume it. The user is
  // the one running this (the owner check needs no privilege then), or a
  // standard user's uid when that is root.
  async handOff(record) {
    const uid = process.getuid() >= 500 ? process.getuid() : 501;
    const text = JSON.stringify(record);
    const digest = crypto.createHash('sha256').update(text).digest('hex');
    const file = this.at(`/private/var/tmp/varnholt-enroll-${uid}-${digest}.json`);
    fs.writeFileSync(file, text, { mode: 0o600 });
    if (process.getuid() !== uid) fs.chownSync(file, uid, uid);
    return this.run(['agent-enroll-app', '--request-uid', String(uid), '--request-sha256', digest]);
  }

  // One collector run, as launchd starts it: the launcher reads the
  // credentials from the keychain and hands them to the runtime.
  collect() {
    return this.run(['agent', '--config', this.config]);
  }

  uninstall() {
    return this.run(['agent-uninstall', '--config', this.config, '--confirm', UNINSTALL_CONFIRMATION]);
  }

  // The operator's acceptance tool for one phase of the Mac's life.
  acceptance(tool, phase) {
    const digest = crypto.createHash('sha256').update(fs.readFileSync(this.package)).digest('hex');
    return runChild(tool, ['--phase', phase, '--package', this.package, '--package-sha256', digest], this.env());
  }

  // Santa uninstalled: its application and its daemon are gone, so the
  // Mac's next run reports the control failed.
  removeSanta() {
    fs.rmSync(this.at('/Applications/Santa.app'), { recursive: true, force: true });
    const processes = fs.readFileSync(this.at('/bin/ps.processes'), 'utf8').split('\n');
    this.put('/bin/ps.processes', processes.filter((line) => line !== SANTA_DAEMON).join('\n'), 0o644);
  }

  // The last status snapshot the collector wrote.
  status() {
    return JSON.parse(fs.readFileSync(this.statusSnapshot, 'utf8'));
  }

  appendSanta(lines) {
    fs.appendFileSync(this.santaLog, lines.map((line) => `${line}\n`).join(''));
  }

  pfctlCallLog() {
    return fs.existsSync(this.pfctlCalls) ? fs.readFileSync(this.pfctlCalls, 'utf8') : '';
  }
}

// A child run to its end; resolves with its status and output.
export function runChild(program, args, env, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.once('error', reject);
    child.once('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
    child.stdin.end(input || '');
  });
}

