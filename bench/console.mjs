// Driver of `scripts/bench console` (see bench/console.sh): serves a fresh
// appliance with a base domain, bootstraps its owner with a virtual passkey,
// creates the networks through the console's own route, seeds accounts and
// devices of one network through the real schema, then opens /console in
// Chromium RUNS times and presses Refresh RUNS times, reading the page's own
// Performance API entries.
//
// usage: node console.mjs <varnholt-runtime> networks accounts devices runs
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { openPasskeyBrowser } from '../tools/fleet/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [runtime, networksText, accountsText, devicesText, runsText] = process.argv.slice(2);
const networks = Number(networksText || 200);
const accounts = Number(accountsText || 1000);
const devices = Number(devicesText || 200);
const runs = Number(runsText || 10);
const chromium = createRequire(import.meta.url)(
  path.join(here, '..', 'tests', 'browser', 'node_modules', 'playwright-core')).chromium;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-console-bench-'));
const port = await new Promise((resolve) => {
  const server = net.createServer().listen(0, '127.0.0.1', () => {
    const { port: free } = server.address();
    server.close(() => resolve(free));
  });
});
const origin = `https://localhost:${port}`;
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', `${work}/tls.key`, '-out', `${work}/tls.crt`, '-days', '2', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
fs.chmodSync(`${work}/tls.key`, 0o600);
const database = path.join(work, 'appliance.db');
const appliance = ['--database', database, '--secrets-directory', path.join(work, 'secrets'),
  '--rules', path.join(here, '..', 'data', 'rules'), '--admin-origin', origin, '--rp-id', 'localhost'];
const env = { ...process.env, VARNHOLT_NETWORK_BASE_DOMAIN: 'bench.test' };
const token = execFileSync(runtime, ['standalone', 'bootstrap-token', ...appliance], { encoding: 'utf8', env }).trim();
const server = spawn(runtime, ['standalone', 'serve', ...appliance, '--host', '127.0.0.1', '--port', String(port),
  '--tls-certificate', `${work}/tls.crt`, '--tls-private-key', `${work}/tls.key`], { stdio: ['ignore', 'pipe', 'pipe'], env });
let log = '';
server.stdout.on('data', (chunk) => { log += chunk; });
server.stderr.on('data', (chunk) => { log += chunk; });
const deadline = Date.now() + 60000;
while (!log.includes('listening on')) {
  if (Date.now() > deadline) throw new Error(`serve did not start:\n${log}`);
  await new Promise((resolve) => setTimeout(resolve, 100));
}

const { context, page } = await openPasskeyBrowser(chromium, fs.mkdtempSync(path.join(work, 'profile-')), {
  viewport: { width: 1440, height: 1000 },
});
try {
  await page.goto(`${origin}/admin`);
  await page.waitForSelector('#bootstrap-form:not([hidden])');
  await page.fill('#bootstrap-form input[name=token]', token);
  await page.fill('#bootstrap-form input[name=email]', 'bench@bench.test');
  await page.fill('#bootstrap-form input[name=display_name]', 'Bench Owner');
  await page.click('#bootstrap-form button[type=submit]');
  await page.waitForSelector('#recovery-done:visible');
  await page.click('#recovery-done');
  await page.waitForURL(`${origin}/console`);
  await page.waitForSelector('#workspace:not([hidden])');

  // The networks, through the route the console's dialog calls.
  const selected = await page.evaluate(async (count) => {
    const csrf = (await (await fetch('/v1/auth/csrf')).json()).csrf_token;
    let first = '';
    for (let i = 1; i < count; i += 1) {
      const answer = await fetch('/v1/networks', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-csrf-token': csrf, 'x-network-id': '' },
        body: JSON.stringify({ slug: `bench-${i}`, display_name: `Bench network ${i}` }),
      });
      if (answer.status !== 201) throw new Error(`network ${i}: ${answer.status} ${await answer.text()}`);
      const created = await answer.json();
      if (!first) first = created.tenant_id;
    }
    return first;
  }, networks);

  // Accounts and devices of the selected network, straight into the schema:
  // hashing a thousand initial passwords would only measure scrypt.
  const now = new Date().toISOString().replace(/\.(\d{3})Z$/, '.$1000Z');
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${accounts})
    INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, password_hash,
      password_version, initial_password_expires_at, setup_completed_at, status, created_at)
    SELECT '${selected}', 'bench-account-' || i, 'person' || i || '@bench-1.bench.test', 'Person ' || i,
      'bench-not-a-hash', 1, NULL, '${now}', 'active', '${now}' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${devices})
    INSERT INTO devices (tenant_id, device_id, display_name, platform, status, enrolled_at, last_seen_at)
    SELECT '${selected}', 'bench-mac-' || i, 'Bench Mac ' || i, 'macos', 'active', '${now}', '${now}' FROM n;`]);
  await page.evaluate((id) => sessionStorage.setItem('varnholt-network', id), selected);

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const interactive = [];
  for (let i = 0; i < runs; i += 1) {
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('varnholt-console-interactive').length === 1, null, { timeout: 30000 });
    interactive.push(await page.evaluate(() => performance.getEntriesByName('varnholt-console-interactive')[0].startTime));
  }
  const shown = await page.evaluate(() => ({
    networks: document.querySelectorAll('#network-list > li').length,
    accounts: document.querySelectorAll('#account-list > li.row').length,
    devices: document.querySelectorAll('#device-list > li.row').length,
  }));
  const reload = [];
  for (let i = 0; i < runs; i += 1) {
    const before = await page.evaluate(() => performance.getEntriesByName('varnholt-console-load').length);
    await page.click('#refresh');
    await page.waitForFunction((n) => performance.getEntriesByName('varnholt-console-load').length > n, before, { timeout: 30000 });
    reload.push(await page.evaluate(() => performance.getEntriesByName('varnholt-console-load').at(-1).duration));
  }
  const requests = await page.evaluate(() => {
    const load = performance.getEntriesByName('varnholt-console-load').at(-1);
    return performance.getEntriesByType('resource')
      .filter((entry) => entry.startTime >= load.startTime && entry.startTime <= load.startTime + load.duration)
      .map((entry) => `${new URL(entry.name).pathname} ${entry.duration.toFixed(0)} ms`);
  });
  const row = (name, values, target) => console.log(
    `${name}: median ${median(values).toFixed(0)} ms, worst ${Math.max(...values).toFixed(0)} ms over ${values.length} (target < ${target} ms)`);
  console.log(`console with ${shown.networks} networks; ${shown.accounts} accounts and ${shown.devices} devices rendered`);
  row('time to interactive', interactive, 1000);
  row('full reload        ', reload, 300);
  console.log(`requests of the last reload: ${requests.join(', ')}`);
} finally {
  await context.close();
  server.kill('SIGTERM');
  await new Promise((resolve) => server.once('exit', resolve));
  fs.rmSync(work, { recursive: true, force: true });
}
