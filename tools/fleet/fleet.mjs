// A simulated fleet beside a running appliance (scripts/run --fleet N):
// N enrolled Macs, each collecting once per cycle through the real launcher
// and runtime, with Santa telemetry from our own generator (santa.mjs) and
// Santa missing on every fifth Mac (its failed control shows), so that the
// dashboard fills with real events, alerts and cases.
//
// The Macs need enrollment codes, which only an administrator may create.
// On a fresh appliance the simulator bootstraps an administrator of its own
// (a passkey in a headless Chromium, kept under the state directory so that
// later runs sign in again) and invites you: it prints an invitation code to
// enter on the sign-in page.
//
// usage: node fleet.mjs --runtime R --launcher L --state DIR --port P --count N
//                       --ca CERT [--token BOOTSTRAP_TOKEN] [--interval SECONDS]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { loadChromium, Person, santaLines, SimulatedMac } from './lib.mjs';

const { values: options } = parseArgs({
  options: {
    runtime: { type: 'string' }, launcher: { type: 'string' }, state: { type: 'string' },
    port: { type: 'string' }, count: { type: 'string' }, ca: { type: 'string' },
    token: { type: 'string' }, interval: { type: 'string', default: '20' },
  },
});
for (const name of ['runtime', 'launcher', 'state', 'port', 'count', 'ca']) {
  if (!options[name]) {
    console.error(`fleet: --${name} is required`);
    process.exit(2);
  }
}
const count = Number(options.count);
const port = Number(options.port);
const origin = `https://localhost:${port}`;
const state = path.resolve(options.state);
const adminFile = path.join(state, 'administrator.json');
fs.mkdirSync(state, { recursive: true, mode: 0o700 });

const chromium = loadChromium();
if (!chromium) {
  console.error('fleet: Chromium and playwright-core are needed (scripts/install-deps installs them)');
  process.exit(1);
}

const say = (line) => console.log(`fleet: ${line}`);

async function administrator() {
  const person = await Person.open(chromium, path.join(state, 'browser-profile'));
  await person.visit(origin);
  if (fs.existsSync(adminFile)) {
    const saved = JSON.parse(fs.readFileSync(adminFile, 'utf8'));
    await person.importCredentials(saved.credentials);
    await person.signIn(saved);
    return person;
  }
  if (!options.token) {
    throw new Error('this appliance already has an administrator the simulator cannot sign in as; '
      + 'start the fleet on a fresh root (scripts/run --root DIR --fleet N)');
  }
  const identity = { slug: 'fleet', network: 'Simulated fleet', email: 'simulator@fleet.test', name: 'Fleet simulator' };
  await person.bootstrap(options.token, identity);
  fs.writeFileSync(adminFile, JSON.stringify({ ...identity, credentials: await person.exportCredentials() }),
    { mode: 0o600 });
  const invite = await person.expect(201, 'POST', '/v1/team/invites', {
    email: 'you@fleet.test', display_name: 'You', role: 'admin',
  });
  say(`an administrator of its own was created for the simulated Macs (network "fleet").`);
  say(`to sign in yourself, open ${origin}/admin, choose to accept an invitation and enter:`);
  console.log(`\n    ${invite.token}\n`);
  return person;
}

async function main() {
  const admin = await administrator();
  const macs = [];
  for (let i = 1; i <= count; i++) {
    const deviceId = `sim-mac-${String(i).padStart(2, '0')}`;
    const mac = new SimulatedMac({
      root: path.join(state, deviceId), deviceId, displayName: `Simulated Mac ${i}`,
      runtime: path.resolve(options.runtime), launcher: path.resolve(options.launcher), port, caFile: options.ca,
    });
    if (!mac.installed()) {
      mac.install();
      // Every fifth Mac lacks Santa, so the dashboard shows failed controls.
      if (i % 5 === 0) mac.removeSanta();
      const grant = await admin.expect(201, 'POST', '/v1/devices/enrollment-grants', { expected_device_id: deviceId });
      const enrolled = await mac.enroll(grant.token);
      if (enrolled.code !== 0) throw new Error(`${deviceId} did not enroll: ${enrolled.stderr}`);
      say(`${deviceId} enrolled`);
    }
    macs.push(mac);
  }
  await admin.close();
  const interval = Number(options.interval) * 1000;
  for (let cycle = 1; ; cycle++) {
    let delivered = 0;
    for (const [index, mac] of macs.entries()) {
      mac.appendSanta(santaLines(1 + ((cycle + index) % 4)));
      const run = await mac.collect();
      if (run.code === 0) delivered += 1;
      else say(`${mac.deviceId}: collector run ended with status ${run.code}: ${run.stderr.trim().split('\n').pop()}`);
    }
    say(`cycle ${cycle}: ${delivered} of ${macs.length} Macs reported`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

main().catch((error) => {
  console.error(`fleet: ${error.message}`);
  process.exit(1);
});
