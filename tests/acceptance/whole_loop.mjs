// The whole loop on one machine, the way scripts/run --fleet sets it up:
// the appliance provisioned and served by its launcher, the first
// administrator bootstrapped in a real Chromium with a passkey, two
// simulated Macs enrolled with codes the administrator made, one collector
// run each through the keychain launcher, an alert and its case, a
// two-person containment executed on the Mac through the pfctl stand-in and
// reported back, a backup created and verified while serving, a clean audit
// chain, and a clean stop.
//
// usage: node whole_loop.mjs <varnholt-runtime> <varnholt>
// Exits 77 (skipped) when Chromium or its driver is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { journey, skip } from '../../tools/fleet/harness.mjs';
import {
  freePort, loadChromium, makeCertificate, Person, runChild, santaLines, SimulatedMac, SOURCE_DIR,
  startAppliance, waitFor,
} from '../../tools/fleet/lib.mjs';

const [runtime, launcher] = process.argv.slice(2).map((file) => file && path.resolve(file));
if (!runtime || !launcher || !fs.existsSync(runtime) || !fs.existsSync(launcher)) {
  console.error('usage: node whole_loop.mjs <varnholt-runtime> <varnholt>');
  process.exit(2);
}
const chromium = loadChromium();
if (!chromium) skip('Chromium or playwright-core is not installed (scripts/install-deps)');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-loop-'));
const loop = journey();
const { cleanups, step } = loop;

function succeeded(run, what) {
  assert.equal(run.code, 0, `${what} exited ${run.code} (${run.signal || 'no signal'}):\n${run.stdout}\n${run.stderr}`);
  return run;
}

async function main() {
  const port = await freePort();
  const tls = makeCertificate(path.join(work, 'tls'));
  const root = path.join(work, 'appliance');
  const appliance = await startAppliance({
    runtime, root, port, tls, rules: path.join(SOURCE_DIR, 'data', 'rules'), log: path.join(work, 'appliance.log'),
  });
  let stopped = false;
  cleanups.push(async () => { if (!stopped) await appliance.stop(); });

  const admin = await Person.open(chromium, path.join(work, 'admin-profile'));
  const responder = await Person.open(chromium, path.join(work, 'responder-profile'));
  cleanups.push(() => admin.close(), () => responder.close());

  await step('the launcher provisions the appliance and prints a bootstrap token', async () => {
    assert.match(appliance.token || '', /^[A-Za-z0-9_-]{43}$/, appliance.output());
    for (const directory of ['', 'data', 'secrets', 'backups']) {
      assert.equal(fs.statSync(path.join(root, directory)).mode & 0o777, 0o700, directory);
    }
  });

  await step('the first administrator bootstraps in the browser and invites a responder', async () => {
    await admin.visit(appliance.origin);
    await responder.visit(appliance.origin);
    await admin.bootstrap(appliance.token, {
      slug: 'acme', network: 'Acme', email: 'ada@acme.test', name: 'Ada Admin',
    });
    const invite = await admin.expect(201, 'POST', '/v1/team/invites', {
      email: 'rita@acme.test', display_name: 'Rita Responder', role: 'responder',
    });
    await responder.acceptInvitation(invite.token);
    assert.equal((await responder.expect(200, 'GET', '/v1/me')).role, 'responder');
  });

  const macs = [1, 2].map((n) => new SimulatedMac({
    root: path.join(work, `mac-${n}`), deviceId: `mac-0${n}`, displayName: `Test Mac ${n}`,
    runtime, launcher, port, caFile: tls.cert,
  }));
  const [healthy, failing] = macs;

  await step('two Macs enroll with codes the administrator made', async () => {
    for (const mac of macs) {
      mac.install();
      const grant = await admin.expect(201, 'POST', '/v1/devices/enrollment-grants', {
        expected_device_id: mac.deviceId,
      });
      succeeded(await mac.enroll(grant.token), `agent-enroll of ${mac.deviceId}`);
      const definition = fs.readFileSync(mac.config, 'utf8');
      assert.match(definition, new RegExp(`device_id: "?${mac.deviceId}"?`));
      assert.equal(fs.statSync(mac.config).mode & 0o777, 0o600);
    }
    const devices = await admin.expect(200, 'GET', '/v1/devices');
    assert.deepEqual(devices.devices.map((device) => device.device_id).sort(), ['mac-01', 'mac-02']);
  });

  let caseId;
  await step('one collector run each delivers Santa telemetry and a failed control; a case opens', async () => {
    // The second Mac lost Santa, its application and its running daemon:
    // its control fails, the first Mac's holds.
    failing.removeSanta();
    for (const [index, mac] of macs.entries()) {
      mac.appendSanta(santaLines(6, index + 1));
      succeeded(await mac.collect(), `collector run of ${mac.deviceId}`);
    }
    assert.deepEqual([healthy.status().controls.failed, failing.status().controls.failed], [0, 1]);
    assert.equal(failing.status().controls.missing, 1);
    const controlAlert = (device) => async () => {
      const alerts = await admin.expect(200, 'GET', '/v1/alerts?limit=200');
      return alerts.find((alert) => alert.rule_id === 'VH-CONTROL-001' && alert.actor === `device:${device}`);
    };
    const alert = await waitFor(controlAlert(failing.deviceId), 60_000, 'the failed control raised no alert');
    assert.equal(await controlAlert(healthy.deviceId)(), undefined, 'the healthy Mac raised no control alert');
    caseId = await waitFor(async () => {
      for (const listed of await admin.expect(200, 'GET', '/v1/cases?limit=100')) {
        const detail = await admin.expect(200, 'GET', `/v1/cases/${listed.case_id}`);
        if (JSON.stringify(detail).includes(alert.alert_id)) return listed.case_id;
      }
      return null;
    }, 60_000, () => 'the failed control opened no case');
    const summary = await admin.expect(200, 'GET', '/v1/dashboard/summary');
    assert.ok(JSON.stringify(summary).length > 2);
  });

  let actionId;
  await step('two-person containment: the proposer cannot approve, the administrator does', async () => {
    const proposed = await responder.expect(201, 'POST', `/v1/cases/${caseId}/response-actions`, {
      action_type: 'isolate_endpoint', device_id: failing.deviceId, rationale: 'Santa is gone from this Mac',
    });
    actionId = proposed.action_id;
    const self = await responder.api('POST', `/v1/response-actions/${actionId}/approve`);
    assert.equal(self.status, 403);
    const approved = await admin.expect(200, 'POST', `/v1/response-actions/${actionId}/approve`);
    assert.equal(approved.status, 'approved');
  });

  await step('the Mac executes the containment through pfctl and reports it back', async () => {
    succeeded(await failing.collect(), 'collector run after approval');
    assert.ok(failing.pfctlCallLog().length > 0, 'pfctl was called');
    assert.equal(healthy.pfctlCallLog(), '', 'the other Mac was left alone');
    const action = await waitFor(async () => {
      const listed = await admin.expect(200, 'GET', '/v1/response-actions');
      const found = listed.actions.find((candidate) => candidate.action_id === actionId);
      return found && found.status !== 'approved' && found.status !== 'dispatched' ? found : null;
    }, 30_000, () => 'the result was not reported');
    assert.equal(action.status, 'succeeded', JSON.stringify(action));
    // The workspace's response queue shows it against its case.
    const queue = JSON.stringify(await admin.expect(200, 'GET', '/v1/dashboard/responses'));
    assert.ok(queue.includes(actionId) && queue.includes(caseId), `the case shows the response: ${queue}`);
  });

  await step('a backup is created while serving and verifies', async () => {
    const paths = [
      '--database', path.join(root, 'data', 'varnholt.db'),
      '--secrets-directory', path.join(root, 'secrets'),
      '--backup-directory', path.join(root, 'backups'),
    ];
    const created = succeeded(await runChild(runtime, ['standalone', 'backup', 'create', ...paths], process.env),
      'backup create');
    const artifact = JSON.parse(created.stdout);
    const file = artifact.filename || artifact.file || artifact.path;
    assert.ok(file, created.stdout);
    const verified = succeeded(await runChild(runtime,
      ['standalone', 'backup', 'verify', ...paths, '--file', path.basename(file)], process.env), 'backup verify');
    assert.ok(verified.stdout.includes(path.basename(file)), verified.stdout);
  });

  await step('the audit chain verifies', async () => {
    const audit = await admin.expect(200, 'GET', '/v1/audit/verify');
    assert.equal(audit.valid, true, JSON.stringify(audit));
    assert.ok(audit.entries_checked > 0);
  });

  await step('the appliance stops cleanly', async () => {
    const { code, signal } = await appliance.stop();
    stopped = true;
    assert.equal(code, 0, `exit ${code} (${signal})\n${appliance.output()}`);
  });
}

// A failed run keeps its directory (the Macs, the appliance's root) for a
// look afterwards.
const log = path.join(work, 'appliance.log');
await loop.run(main, {
  onFailure: () => { if (fs.existsSync(log)) console.error(fs.readFileSync(log, 'utf8').slice(-4000)); },
  onSuccess: () => fs.rmSync(work, { recursive: true, force: true }),
});
