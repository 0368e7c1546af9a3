// The whole product on one machine, the way scripts/run --fleet sets it up,
// headless: the appliance provisioned and served by its launcher with
// account names under acme.test; the first administrator, who becomes the
// platform owner, bootstrapped in a real Chromium with a passkey; a second
// network whose administrator, invited into it, adds an endpoint account;
// that person's own Mac walked through the physical acceptance phases,
// enrolled through the Mac application's handoff, and reporting; Macs
// enrolled with codes in the first network; a Mac without Santa opening a
// case in its own network only, which the other network's administrator
// sees neither through the routes nor in the console; a two-person
// containment in the second network executed through the pfctl stand-in;
// retention applied in both networks with every case's evidence intact;
// both audit chains verified; a backup taken while serving, healthy
// diagnostics, and the backup restored into a fresh root whose appliance
// serves the same cases.
//
// usage: node whole_product.mjs <varnholt-runtime> <varnholt> <varnholt-acceptance>
// Exits 77 (skipped) when Chromium or its driver is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Collector, journey, skip } from '../../tools/fleet/harness.mjs';
import {
  freePort, loadChromium, makeCertificate, Person, runChild, santaLines, SimulatedMac, SOURCE_DIR,
  startAppliance, waitFor,
} from '../../tools/fleet/lib.mjs';

const [runtime, launcher, acceptanceTool] = process.argv.slice(2).map((file) => file && path.resolve(file));
if (![runtime, launcher, acceptanceTool].every((file) => file && fs.existsSync(file))) {
  console.error('usage: node whole_product.mjs <varnholt-runtime> <varnholt> <varnholt-acceptance>');
  process.exit(2);
}
const chromium = loadChromium();
if (!chromium) skip('Chromium or playwright-core is not installed (scripts/install-deps)');

const BASE_DOMAIN = 'acme.test';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-product-'));
const product = journey();
const { cleanups, step } = product;

function succeeded(run, what) {
  assert.equal(run.code, 0, `${what} exited ${run.code} (${run.signal || 'no signal'}):\n${run.stdout}\n${run.stderr}`);
  return run;
}

function backupPaths(root) {
  return [
    '--database', path.join(root, 'data', 'varnholt.db'),
    '--secrets-directory', path.join(root, 'secrets'),
    '--backup-directory', path.join(root, 'backups'),
  ];
}

// The alert a Mac's failed Santa control raised, as `person` sees it.
async function controlAlert(person, deviceId) {
  const alerts = await person.expect(200, 'GET', '/v1/alerts?limit=200');
  return alerts.find((alert) => alert.rule_id === 'VH-CONTROL-001' && alert.actor === `device:${deviceId}`);
}

// The case that holds the Mac's failed-control alert, once detection has
// opened it.
async function controlCase(person, deviceId) {
  const alert = await waitFor(() => controlAlert(person, deviceId), 60_000,
    `the failed control of ${deviceId} raised no alert`);
  return waitFor(async () => {
    for (const listed of await person.expect(200, 'GET', '/v1/cases?limit=100')) {
      const detail = await person.expect(200, 'GET', `/v1/cases/${listed.case_id}`);
      if (JSON.stringify(detail).includes(alert.alert_id)) return listed.case_id;
    }
    return null;
  }, 60_000, () => `the failed control of ${deviceId} opened no case`);
}

async function caseIds(person) {
  return (await person.expect(200, 'GET', '/v1/cases?limit=100')).map((listed) => listed.case_id).sort();
}

async function main() {
  const port = await freePort();
  const tls = makeCertificate(path.join(work, 'tls'));
  const root = path.join(work, 'appliance');
  const serve = (applianceRoot, log) => startAppliance({
    runtime, root: applianceRoot, port, tls, rules: path.join(SOURCE_DIR, 'data', 'rules'),
    log: path.join(work, log), networkBaseDomain: BASE_DOMAIN,
  });
  let appliance = await serve(root, 'appliance.log');
  cleanups.push(async () => { await appliance.stop(); });

  const people = {};
  for (const name of ['owner', 'nina', 'rita']) {
    people[name] = await Person.open(chromium, path.join(work, `${name}-profile`));
    cleanups.push(() => people[name].close());
    await people[name].visit(appliance.origin);
  }
  const { owner, nina, rita } = people;
  const client = new Collector(port, fs.readFileSync(tls.cert));

  await step('the launcher provisions the appliance and prints a bootstrap token', async () => {
    assert.match(appliance.token || '', /^[A-Za-z0-9_-]{43}$/, appliance.output());
    for (const directory of ['', 'data', 'secrets', 'backups']) {
      assert.equal(fs.statSync(path.join(root, directory)).mode & 0o777, 0o700, directory);
    }
  });

  let acme;
  let north;
  await step('the first administrator becomes the platform owner and creates a second network', async () => {
    await owner.bootstrap(appliance.token, {
      slug: 'acme', network: 'Acme', email: 'ada@acme.test', name: 'Ada Owner',
    });
    const listed = await owner.expect(200, 'GET', '/v1/networks');
    assert.equal(listed.is_platform_owner, true);
    assert.equal(listed.base_domain, BASE_DOMAIN);
    acme = listed.networks[0].tenant_id;
    const created = await owner.expect(201, 'POST', '/v1/networks', { slug: 'north', display_name: 'North' });
    north = created.tenant_id;
    assert.equal(created.login_domain, `north.${BASE_DOMAIN}`);
    const networks = (await owner.expect(200, 'GET', '/v1/networks')).networks;
    assert.deepEqual(networks.map((network) => network.display_name).sort(), ['Acme', 'North']);
  });

  await step("the owner invites North's administrator, who invites a responder there", async () => {
    const invite = await owner.select(north).expect(201, 'POST', '/v1/team/invites', {
      email: 'nina@north.test', display_name: 'Nina North', role: 'admin',
    });
    owner.select(null);
    await nina.acceptInvitation(invite.token);
    const me = await nina.expect(200, 'GET', '/v1/me');
    assert.equal(me.role, 'admin');
    assert.equal(me.tenant_id, north, JSON.stringify(me));
    const listed = await nina.expect(200, 'GET', '/v1/networks');
    assert.equal(listed.is_platform_owner, false);
    assert.deepEqual(listed.networks.map((network) => network.tenant_id), [north]);
    const responder = await nina.expect(201, 'POST', '/v1/team/invites', {
      email: 'rita@north.test', display_name: 'Rita Responder', role: 'responder',
    });
    await rita.acceptInvitation(responder.token);
    assert.equal((await rita.expect(200, 'GET', '/v1/me')).tenant_id, north);
  });

  const acmeMacs = [1, 2].map((n) => new SimulatedMac({
    root: path.join(work, `acme-mac-${n}`), deviceId: `acme-0${n}`, displayName: `Acme Mac ${n}`,
    runtime, launcher, port, caFile: tls.cert,
  }));
  const [acmeHealthy, acmeFailing] = acmeMacs;
  await step('two Macs in Acme enroll with codes the owner made', async () => {
    for (const mac of acmeMacs) {
      mac.install();
      const grant = await owner.expect(201, 'POST', '/v1/devices/enrollment-grants', {
        expected_device_id: mac.deviceId,
      });
      succeeded(await mac.enroll(grant.token), `agent-enroll of ${mac.deviceId}`);
      assert.match(fs.readFileSync(mac.config, 'utf8'), new RegExp(`device_id: "?${mac.deviceId}"?`));
      assert.equal(fs.statSync(mac.config).mode & 0o777, 0o600);
    }
    const devices = await owner.expect(200, 'GET', '/v1/devices');
    assert.deepEqual(devices.devices.map((device) => device.device_id).sort(), ['acme-01', 'acme-02']);
  });

  // Ola's own Mac, from the downloaded package to a reporting collector.
  const olasMac = new SimulatedMac({
    root: path.join(work, 'ola-mac'), deviceId: 'olas-mac', displayName: "Ola's Mac",
    runtime, launcher, port, caFile: tls.cert,
  });
  const walk = async (phase) => {
    const run = await olasMac.acceptance(acceptanceTool, phase);
    const report = JSON.parse(run.stdout || '{}');
    const failed = (report.checks || []).filter((check) => check.status !== 'pass');
    assert.equal(run.code, 0, `acceptance phase ${phase}: ${JSON.stringify(failed)}\n${run.stderr}`);
    assert.equal(report.passed, true);
  };

  let account;
  await step('a network administrator adds an endpoint account for Ola', async () => {
    account = await nina.expect(201, 'POST', '/v1/network/accounts', { alias: 'ola', display_name: 'Ola' });
    assert.equal(account.username, `ola@north.${BASE_DOMAIN}`);
    assert.equal(account.must_change_password, true);
    const accounts = (await nina.expect(200, 'GET', '/v1/network/accounts')).accounts;
    assert.deepEqual(accounts.map((listed) => listed.username), [account.username]);
    assert.equal(JSON.stringify(accounts).includes(account.initial_password), false);
  });

  let olasDevice;
  await step("Ola's Mac passes the acceptance phases up to enrollment through the application handoff", async () => {
    olasMac.prepare();
    await walk('preinstall');
    olasMac.install({ accountServer: true });
    await walk('installed');
    const provisioned = succeeded(await olasMac.run(['agent-provision-account-server']), 'provisioning');
    assert.deepEqual(JSON.parse(provisioned.stdout), { status: 'account_sign_in_ready' });
    olasDevice = olasMac.accountProfile().device_id;

    // The Mac application: Ola signs in, replaces the first password and
    // asks a grant for this Mac's identity.
    const bearer = (token) => ({ authorization: `Bearer ${token}` });
    const login = await client.request('POST', '/v1/endpoint/login', {
      username: account.username, password: account.initial_password,
    });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    const changed = await client.request('POST', '/v1/endpoint/password',
      { password: 'correct horse battery staple' }, bearer(login.body.token));
    assert.equal(changed.status, 200, JSON.stringify(changed.body));
    const grant = await client.request('POST', '/v1/endpoint/enrollment-grant',
      { device_id: olasDevice }, bearer(changed.body.token));
    assert.equal(grant.status, 201, JSON.stringify(grant.body));
    const enrolled = succeeded(await olasMac.handOff({
      schema_version: 'varnholt-account-enrollment-v1',
      grant: grant.body.token,
      expected_account_id: changed.body.account.account_id,
      expected_tenant_id: north,
      expected_device_id: olasDevice,
      display_name: "Ola's Mac",
    }), 'agent-enroll-app');
    const receipt = JSON.parse(enrolled.stdout);
    assert.equal(receipt.network_name, 'North');
    assert.equal(receipt.activation_state, 'reporting');
    assert.equal(olasMac.membership().device_id, olasDevice);
    await walk('enrolled');
    const devices = await nina.expect(200, 'GET', '/v1/devices');
    assert.deepEqual(devices.devices.map((device) => device.device_id), [olasDevice]);
  });

  let acmeCase;
  let northCase;
  await step('Macs without Santa fail their control and open a case in their own network only', async () => {
    acmeFailing.removeSanta();
    olasMac.removeSanta();
    for (const [index, mac] of [...acmeMacs, olasMac].entries()) {
      mac.appendSanta(santaLines(6, index + 1));
      succeeded(await mac.collect(), `collector run of ${mac.deviceId}`);
    }
    assert.deepEqual([acmeHealthy, acmeFailing, olasMac].map((mac) => mac.status().controls.failed), [0, 1, 1]);
    acmeCase = await controlCase(owner, acmeFailing.deviceId);
    northCase = await controlCase(nina, olasDevice);
    assert.equal(await controlAlert(owner, acmeHealthy.deviceId), undefined, 'the healthy Mac raised no alert');
    // Santa's own telemetry opens cases too; none crosses a network.
    const [acmeCases, northCases] = [await caseIds(owner), await caseIds(nina)];
    assert.ok(acmeCases.includes(acmeCase) && northCases.includes(northCase));
    assert.deepEqual(acmeCases.filter((id) => northCases.includes(id)), []);
    await walk('running');
  });

  await step("North's administrator cannot see Acme's case, through the routes or in the console", async () => {
    assert.equal((await nina.api('GET', `/v1/cases/${acmeCase}`)).status, 404);
    assert.equal(await controlAlert(nina, acmeFailing.deviceId), undefined);
    const devices = JSON.stringify(await nina.expect(200, 'GET', '/v1/dashboard/devices?limit=200'));
    assert.equal(devices.includes('acme-0'), false, devices);
    // Selecting another network is the owner's alone.
    assert.equal((await nina.select(acme).api('GET', '/v1/cases')).status, 403);
    nina.select(null);

    const { page } = nina;
    await page.goto(`${appliance.origin}/console`);
    await waitFor(async () => (await page.locator('#device-list li.row').count()) === 1, 30_000,
      'the console did not list North\'s Mac');
    assert.equal(await page.locator('#workspace-label').textContent(), 'North');
    const shown = await page.locator('body').innerText();
    for (const foreign of ['Acme', 'acme-01', 'acme-02', acmeCase]) {
      assert.equal(shown.includes(foreign), false, `the console shows ${foreign}`);
    }
    await page.goto(`${appliance.origin}/health`);
  });

  await step('a two-person containment in North: the proposer cannot approve, the administrator does', async () => {
    const proposed = await rita.expect(201, 'POST', `/v1/cases/${northCase}/response-actions`, {
      action_type: 'isolate_endpoint', device_id: olasDevice, rationale: 'Santa is gone from this Mac',
    });
    assert.equal((await rita.api('POST', `/v1/response-actions/${proposed.action_id}/approve`)).status, 403);
    // Acme's owner-side view has no such action to approve.
    assert.equal((await owner.api('POST', `/v1/response-actions/${proposed.action_id}/approve`)).status, 404);
    const approved = await nina.expect(200, 'POST', `/v1/response-actions/${proposed.action_id}/approve`);
    assert.equal(approved.status, 'approved');

    succeeded(await olasMac.collect(), 'collector run after approval');
    assert.ok(olasMac.pfctlCallLog().length > 0, 'pfctl was called');
    for (const mac of acmeMacs) assert.equal(mac.pfctlCallLog(), '', 'the Acme Macs were left alone');
    const action = await waitFor(async () => {
      const listed = await nina.expect(200, 'GET', '/v1/response-actions');
      const found = listed.actions.find((candidate) => candidate.action_id === proposed.action_id);
      return found && found.status !== 'approved' && found.status !== 'dispatched' ? found : null;
    }, 30_000, () => 'the result was not reported');
    assert.equal(action.status, 'succeeded', JSON.stringify(action));
    // The workspace's response queue shows it against its case.
    const queue = JSON.stringify(await nina.expect(200, 'GET', '/v1/dashboard/responses'));
    assert.ok(queue.includes(proposed.action_id) && queue.includes(northCase), `the queue: ${queue}`);
  });

  await step('retention is applied in both networks and every case keeps its evidence', async () => {
    for (const [admin, caseId] of [[owner, acmeCase], [nina, northCase]]) {
      const before = await admin.expect(200, 'GET', `/v1/cases/${caseId}`);
      await admin.expect(200, 'PUT', '/v1/retention/policy', { telemetry_days: 30 });
      const run = await admin.expect(200, 'POST', '/v1/retention/apply', {});
      assert.equal(run.unreferenced_events_deleted, 0, JSON.stringify(run));
      assert.deepEqual(await admin.expect(200, 'GET', `/v1/cases/${caseId}`), before);
      assert.equal((await admin.expect(200, 'GET', '/v1/retention')).latest_run.run_id, run.run_id);
    }
  });

  await step('the audit chains of both networks verify', async () => {
    for (const admin of [owner, nina]) {
      const audit = await admin.expect(200, 'GET', '/v1/audit/verify');
      assert.equal(audit.valid, true, JSON.stringify(audit));
      assert.ok(audit.entries_checked > 0);
    }
  });

  let artifact;
  let cases;
  await step('a backup is taken while serving and the diagnostics report is healthy', async () => {
    cases = { acme: await caseIds(owner), north: await caseIds(nina) };
    const created = succeeded(await runChild(runtime, ['standalone', 'backup', 'create', ...backupPaths(root)],
      process.env), 'backup create');
    artifact = path.basename(JSON.parse(created.stdout).filename);
    const report = succeeded(await runChild(runtime, ['standalone', 'diagnostics', ...backupPaths(root)],
      process.env), 'standalone diagnostics');
    const diagnostics = JSON.parse(report.stdout);
    assert.equal(diagnostics.status, 'healthy', report.stdout);
    assert.deepEqual(diagnostics.findings, []);
    assert.equal(report.stdout.includes(work), false, 'the report names no path');
  });

  await step('the appliance stops cleanly', async () => {
    const { code, signal } = await appliance.stop();
    assert.equal(code, 0, `exit ${code} (${signal})\n${appliance.output()}`);
  });

  await step('the backup restored into a fresh root serves the same cases', async () => {
    const fresh = path.join(work, 'restored');
    for (const directory of ['', 'data', 'secrets', 'backups']) {
      fs.mkdirSync(path.join(fresh, directory), { mode: 0o700 });
    }
    // What an operator keeps apart from the machine: the secrets directory
    // and the backup artifact.
    for (const name of fs.readdirSync(path.join(root, 'secrets'))) {
      fs.copyFileSync(path.join(root, 'secrets', name), path.join(fresh, 'secrets', name));
    }
    fs.copyFileSync(path.join(root, 'backups', artifact), path.join(fresh, 'backups', artifact));
    succeeded(await runChild(runtime, ['standalone', 'backup', 'restore', ...backupPaths(fresh), '--file', artifact],
      process.env), 'backup restore');
    appliance = await serve(fresh, 'restored.log');
    assert.equal(appliance.token, null, 'the restored appliance has its administrators');
    await owner.signIn({ slug: 'acme', email: 'ada@acme.test' });
    await nina.signIn({ slug: 'north', email: 'nina@north.test' });
    assert.deepEqual(await caseIds(owner), cases.acme);
    assert.deepEqual(await caseIds(nina), cases.north);
    assert.equal((await nina.expect(200, 'GET', '/v1/audit/verify')).valid, true);
  });

  await step('the Mac is uninstalled and passes the last acceptance phase', async () => {
    succeeded(await olasMac.uninstall(), 'agent-uninstall');
    await walk('uninstalled');
  });

  await step('the restored appliance stops cleanly', async () => {
    const { code, signal } = await appliance.stop();
    assert.equal(code, 0, `exit ${code} (${signal})\n${appliance.output()}`);
  });
}

// A failed run keeps its directory (the Macs, the appliance's roots) for a
// look afterwards.
await product.run(main, {
  onFailure: () => {
    for (const log of ['appliance.log', 'restored.log'].map((name) => path.join(work, name))) {
      if (fs.existsSync(log)) console.error(`${log}:\n${fs.readFileSync(log, 'utf8').slice(-4000)}`);
    }
  },
  onSuccess: () => fs.rmSync(work, { recursive: true, force: true }),
});
