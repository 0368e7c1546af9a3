// A simulated fleet beside a running appliance (scripts/run --fleet N):
// N enrolled Macs spread over several networks, each collecting once per
// cycle through the real launcher and runtime, with Santa telemetry from our
// own generator (santa.mjs) and Santa missing on every fifth Mac (its failed
// control shows), so that the dashboard and the network console fill with
// real events, alerts and cases.
//
// The Macs need enrollment codes or endpoint accounts, which only an
// administrator may create. On a fresh appliance the simulator bootstraps an
// administrator of its own, the platform owner (a passkey in a headless
// Chromium, kept under the state directory so that later runs sign in
// again), creates the further networks, and invites you as an administrator
// of the first: it prints an invitation code to enter on the sign-in page.
// In every network the second Mac is a person's own: the owner adds an
// endpoint account for it, and it enrolls through the Mac application's
// handoff instead of a code.
//
// usage: node fleet.mjs --runtime R --launcher L --state DIR --port P --count N
//                       --ca CERT [--networks K] [--token BOOTSTRAP_TOKEN]
//                       [--interval SECONDS]
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { Collector } from './harness.mjs';
import { loadChromium, Person, santaLines, SimulatedMac } from './lib.mjs';

const { values: options } = parseArgs({
  options: {
    runtime: { type: 'string' }, launcher: { type: 'string' }, state: { type: 'string' },
    port: { type: 'string' }, count: { type: 'string' }, ca: { type: 'string' },
    token: { type: 'string' }, interval: { type: 'string', default: '20' },
    networks: { type: 'string', default: '2' },
  },
});
for (const name of ['runtime', 'launcher', 'state', 'port', 'count', 'ca']) {
  if (!options[name]) {
    console.error(`fleet: --${name} is required`);
    process.exit(2);
  }
}
const count = Number(options.count);
const networkCount = Number(options.networks);
if (!Number.isInteger(networkCount) || networkCount < 1 || networkCount > 20) {
  console.error('fleet: --networks takes a number from 1 to 20');
  process.exit(2);
}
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

// The owner's saved identity and the networks made so far, kept under the
// state directory so that a later run carries on.
function saved() {
  return fs.existsSync(adminFile) ? JSON.parse(fs.readFileSync(adminFile, 'utf8')) : null;
}

function save(record) {
  fs.writeFileSync(adminFile, JSON.stringify(record), { mode: 0o600 });
}

async function administrator() {
  const person = await Person.open(chromium, path.join(state, 'browser-profile'));
  await person.visit(origin);
  const record = saved();
  if (record) {
    record.networks = record.networks || [];
    await person.importCredentials(record.credentials);
    await person.signIn(record);
    return { person, record };
  }
  if (!options.token) {
    throw new Error('this appliance already has an administrator the simulator cannot sign in as; '
      + 'start the fleet on a fresh root (scripts/run --root DIR --fleet N)');
  }
  const identity = { slug: 'fleet', network: 'Simulated fleet', email: 'simulator@fleet.test', name: 'Fleet simulator' };
  await person.bootstrap(options.token, identity);
  const created = { ...identity, credentials: await person.exportCredentials(), networks: [] };
  save(created);
  const invite = await person.expect(201, 'POST', '/v1/team/invites', {
    email: 'you@fleet.test', display_name: 'You', role: 'admin',
  });
  say('an administrator of its own, the platform owner, was created for the simulated Macs.');
  say(`to sign in yourself as an administrator of "Simulated fleet", open ${origin}/admin,`);
  say('choose to accept an invitation and enter:');
  console.log(`\n    ${invite.token}\n`);
  return { person, record: created };
}

// The networks the Macs report to: the owner's own and the further ones,
// made once.
async function networks(owner, record) {
  const listed = await owner.expect(200, 'GET', '/v1/networks');
  const home = listed.networks.find((network) => network.slug === 'fleet') || listed.networks[0];
  if (!home.login_domain) {
    // The owner's own network predates the account names; people need them.
    await owner.expect(200, 'POST', `/v1/networks/${home.tenant_id}/namespace`, {
      slug: home.slug, revision: home.revision, confirmed: true,
    });
  }
  const all = [{ tenant_id: home.tenant_id, display_name: home.display_name }];
  for (let n = 2; n <= networkCount; n++) {
    let network = record.networks.find((known) => known.slug === `site-${n}`);
    if (!network) {
      const created = await owner.expect(201, 'POST', '/v1/networks', {
        slug: `site-${n}`, display_name: `Simulated site ${n}`,
      });
      network = { slug: created.slug, tenant_id: created.tenant_id, display_name: created.display_name };
      record.networks.push(network);
      save(record);
      say(`network "${network.display_name}" created`);
    }
    all.push(network);
  }
  return all;
}

// A person's own Mac: an endpoint account made by the owner in the Mac's
// network, and the Mac application's handoff with the account's grant.
async function enrollThroughAccount(owner, mac, network, alias) {
  const provisioned = await mac.run(['agent-provision-account-server']);
  if (provisioned.code !== 0) throw new Error(`${mac.deviceId}: ${provisioned.stderr.trim()}`);
  const deviceId = mac.accountProfile().device_id;
  const account = await owner.select(network.tenant_id).expect(201, 'POST', '/v1/network/accounts', {
    alias, display_name: mac.displayName.replace(/'s Mac$/, ''),
  });
  owner.select(null);
  const client = new Collector(port, fs.readFileSync(options.ca));
  const bearer = (token) => ({ authorization: `Bearer ${token}` });
  const answer = (reply, what) => {
    if (reply.status >= 300) throw new Error(`${what}: ${reply.status} ${JSON.stringify(reply.body)}`);
    return reply.body;
  };
  const login = answer(await client.request('POST', '/v1/endpoint/login', {
    username: account.username, password: account.initial_password,
  }), 'endpoint sign-in');
  const session = answer(await client.request('POST', '/v1/endpoint/password', {
    password: crypto.randomBytes(18).toString('base64url'),
  }, bearer(login.token)), 'first password change');
  const grant = answer(await client.request('POST', '/v1/endpoint/enrollment-grant', { device_id: deviceId },
    bearer(session.token)), 'enrollment grant');
  const enrolled = await mac.handOff({
    schema_version: 'varnholt-account-enrollment-v1', grant: grant.token,
    expected_account_id: session.account.account_id, expected_tenant_id: network.tenant_id,
    expected_device_id: deviceId, display_name: mac.displayName,
  });
  if (enrolled.code !== 0) throw new Error(`${mac.deviceId} did not enroll: ${enrolled.stderr.trim()}`);
  say(`${mac.deviceId} enrolled through ${account.username}'s account in "${network.display_name}"`);
}

async function main() {
  const { person: owner, record } = await administrator();
  const sites = await networks(owner, record);
  const macs = [];
  for (let i = 1; i <= count; i++) {
    const network = sites[(i - 1) % sites.length];
    const inNetwork = Math.floor((i - 1) / sites.length) + 1;
    const deviceId = `sim-mac-${String(i).padStart(2, '0')}`;
    const personal = inNetwork === 2;
    const mac = new SimulatedMac({
      root: path.join(state, deviceId), deviceId,
      displayName: personal ? `Person ${i}'s Mac` : `Simulated Mac ${i}`,
      runtime: path.resolve(options.runtime), launcher: path.resolve(options.launcher), port, caFile: options.ca,
    });
    if (!mac.installed()) {
      mac.install({ accountServer: personal });
      // Every fifth Mac lacks Santa, so the dashboard shows failed controls.
      if (i % 5 === 0) mac.removeSanta();
      if (personal) {
        await enrollThroughAccount(owner, mac, network, `person-${i}`);
      } else {
        const grant = await owner.select(network.tenant_id).expect(201, 'POST', '/v1/devices/enrollment-grants', {
          expected_device_id: deviceId,
        });
        owner.select(null);
        const enrolled = await mac.enroll(grant.token);
        if (enrolled.code !== 0) throw new Error(`${deviceId} did not enroll: ${enrolled.stderr}`);
        say(`${deviceId} enrolled in "${network.display_name}"`);
      }
    }
    macs.push(mac);
  }
  await owner.close();
  say(`dashboard: ${origin}/admin; network console (networks, people, Macs): ${origin}/console`);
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
