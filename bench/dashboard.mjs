// Driver of `scripts/bench dashboard` (see bench/dashboard.sh): serves a
// fresh appliance, bootstraps its administrator with a virtual passkey,
// seeds it through dashboard_bench, then opens /admin in Chromium RUNS
// times and presses "Refresh workspace" RUNS times, reading the page's own
// Performance API entries.
//
// usage: node dashboard.mjs <varnholt-runtime> <dashboard_bench> cases alerts devices runs
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { openPasskeyBrowser } from '../tools/fleet/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [runtime, seeder, cases, alerts, devices, runsText] = process.argv.slice(2);
const runs = Number(runsText || 10);
const chromium = createRequire(import.meta.url)(
  path.join(here, '..', 'tests', 'browser', 'node_modules', 'playwright-core')).chromium;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-dashboard-bench-'));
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
const token = execFileSync(runtime, ['standalone', 'bootstrap-token', ...appliance], { encoding: 'utf8' }).trim();
const server = spawn(runtime, ['standalone', 'serve', ...appliance, '--host', '127.0.0.1', '--port', String(port),
  '--tls-certificate', `${work}/tls.crt`, '--tls-private-key', `${work}/tls.key`], { stdio: ['ignore', 'pipe', 'pipe'] });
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
  await page.fill('#bootstrap-form input[name=display_name]', 'Bench Admin');
  await page.click('#bootstrap-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('connection').textContent === 'Connected');

  console.log(execFileSync(seeder, [database, 'varnholt', cases, alerts, devices], { encoding: 'utf8' }).trim());

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const interactive = [];
  for (let i = 0; i < runs; i += 1) {
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('varnholt-interactive').length === 1, null, { timeout: 30000 });
    interactive.push(await page.evaluate(() => performance.getEntriesByName('varnholt-interactive')[0].startTime));
  }
  const shown = await page.locator('#case-queue .case-row').count();
  const refresh = [];
  const render = [];
  for (let i = 0; i < runs; i += 1) {
    const before = await page.evaluate(() => performance.getEntriesByName('varnholt-workspace-load').length);
    await page.click('#refresh');
    await page.waitForFunction((n) => performance.getEntriesByName('varnholt-workspace-load').length > n, before, { timeout: 30000 });
    refresh.push(await page.evaluate(() => performance.getEntriesByName('varnholt-workspace-load').at(-1).duration));
    render.push(await page.evaluate(() => performance.getEntriesByName('varnholt-workspace-render').at(-1).duration));
  }
  // Where the last refresh spent its time: each request's duration.
  const requests = await page.evaluate(() => {
    const load = performance.getEntriesByName('varnholt-workspace-load').at(-1);
    return performance.getEntriesByType('resource')
      .filter((entry) => entry.startTime >= load.startTime && entry.startTime <= load.startTime + load.duration)
      .map((entry) => `${new URL(entry.name).pathname} ${entry.duration.toFixed(0)} ms`);
  });
  const row = (name, values, target) => console.log(
    `${name}: median ${median(values).toFixed(0)} ms, worst ${Math.max(...values).toFixed(0)} ms over ${values.length} (target < ${target} ms)`);
  console.log(`dashboard with ${cases} cases, ${alerts} alerts, ${devices} devices; ${shown} queue rows rendered`);
  row('time to interactive', interactive, 1000);
  row('workspace refresh  ', refresh, 300);
  row('  of which rendering', render, 300);
  console.log(`requests of the last refresh: ${requests.join(', ')}`);
} finally {
  await context.close();
  server.kill('SIGTERM');
  await new Promise((resolve) => server.once('exit', resolve));
  fs.rmSync(work, { recursive: true, force: true });
}
