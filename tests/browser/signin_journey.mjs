// The administrator's journey in a real Chromium against the built appliance:
// bootstrap with the printed token, sign-out, passkey sign-in, an invited
// second person registering their own passkey, and a two-person containment
// approval. Everything the browser does runs from page context (fetch and
// navigator.credentials) over the appliance's routes, with a DevTools
// virtual authenticator standing in for the person's platform authenticator;
// nothing depends on page markup.
//
// usage: node signin_journey.mjs <path to varnholt-runtime>
// Exits 77 (skipped) when Chromium or the driver is not installed.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Collector, journey, serveStandalone, skip } from '../../tools/fleet/harness.mjs';
import {
  findChromium, freePort, makeCertificate, openPasskeyBrowser, waitFor,
} from '../../tools/fleet/lib.mjs';

const runtimeBinary = process.argv[2];
if (!runtimeBinary || !fs.existsSync(runtimeBinary)) {
  console.error('usage: node signin_journey.mjs <varnholt-runtime>');
  process.exit(2);
}
const { chromium, missing } = findChromium();
if (missing) skip(missing);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-browser-'));
const { cleanups, step, run } = journey();
// Registered first, so removed last: after the browsers and the appliance.
cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

async function main() {
  const port = await freePort();
  const origin = `https://localhost:${port}`;
  const tls = makeCertificate(path.join(work, 'tls'));
  const appliance = [
    '--database', path.join(work, 'appliance.db'),
    '--secrets-directory', path.join(work, 'secrets'),
    '--admin-origin', origin,
    '--rp-id', 'localhost',
  ];

  // The console prints one token; the runtime must not be serving yet for
  // this to be the operator's first step, as it is on a fresh appliance.
  const token = execFileSync(runtimeBinary, ['standalone', 'bootstrap-token', ...appliance], {
    encoding: 'utf8',
  }).trim();
  assert.match(token, /^[A-Za-z0-9_-]{43}$/, 'the bootstrap token is printed as one line');

  const server = await serveStandalone({
    runtime: runtimeBinary, appliance, port, tls, cleanups,
    onStop: (log) => {
      if (process.env.VARNHOLT_BROWSER_LOG) fs.writeFileSync(process.env.VARNHOLT_BROWSER_LOG, log);
    },
  });

  const collector = new Collector(port, fs.readFileSync(tls.cert));

  const admin = await Person.open('admin');
  const responder = await Person.open('responder');
  cleanups.push(() => admin.close(), () => responder.close());
  await admin.visit(origin);
  await responder.visit(origin);

  let adminCodes;
  await step('bootstrap with the printed token creates the first administrator', async () => {
    assert.deepEqual((await admin.api('GET', '/v1/bootstrap/status')).body, { configured: false });
    const options = await admin.api('POST', '/v1/bootstrap/options', {
      token, tenant_slug: 'acme', tenant_display_name: 'Acme', email: 'ada@acme.test',
      display_name: 'Ada Admin',
    });
    assert.equal(options.status, 200, JSON.stringify(options.body));
    const credential = await admin.create(options.body.options);
    const session = await admin.api('POST', '/v1/bootstrap/complete', {
      token, challenge_id: options.body.challenge_id, credential,
    });
    assert.equal(session.status, 200, JSON.stringify(session.body));
    assert.equal(session.body.recovery_codes.length, 10);
    assert.ok(session.body.csrf_token);
    assert.ok(!JSON.stringify(session.body).includes(await admin.sessionCookieValue()),
      'the session token is in the cookie only');
    adminCodes = session.body.recovery_codes;
    admin.csrf = session.body.csrf_token;
    await admin.expectSessionCookie();
    const me = await admin.api('GET', '/v1/me');
    assert.equal(me.body.role, 'admin', JSON.stringify(me));
    assert.equal(me.body.email, 'ada@acme.test');
    assert.deepEqual((await admin.api('GET', '/v1/bootstrap/status')).body, { configured: true });
    const again = await admin.api('POST', '/v1/bootstrap/options', {
      token, tenant_slug: 'other', tenant_display_name: 'Other', email: 'eve@other.test',
      display_name: 'Eve',
    });
    assert.equal(again.status, 401, 'the token is spent');
  });

  await step('sign-out needs the CSRF token, then ends the session', async () => {
    const refused = await admin.api('POST', '/v1/auth/logout', undefined, { csrf: false });
    assert.equal(refused.status, 403);
    assert.deepEqual(refused.body, { error: 'authorization failed' });
    assert.equal((await admin.api('GET', '/v1/me')).status, 200, 'the refused sign-out changed nothing');
    const csrf = await admin.api('GET', '/v1/auth/csrf');
    assert.equal(csrf.body.csrf_token, admin.csrf, 'the session keeps one CSRF token');
    const out = await admin.api('POST', '/v1/auth/logout');
    assert.equal(out.status, 200);
    assert.deepEqual(out.body, { status: 'signed_out' });
    assert.equal(await admin.sessionCookieValue(), null, 'the cookie is deleted');
    assert.equal((await admin.api('GET', '/v1/me')).status, 401);
  });

  await step('sign-in with the passkey', async () => {
    const options = await admin.api('POST', '/v1/auth/login/options', {
      tenant_slug: 'acme', email: 'ada@acme.test',
    });
    assert.equal(options.status, 200, JSON.stringify(options.body));
    const credential = await admin.get(options.body.options);
    const session = await admin.api('POST', '/v1/auth/login/complete', {
      challenge_id: options.body.challenge_id, credential,
    });
    assert.equal(session.status, 200, JSON.stringify(session.body));
    assert.deepEqual(session.body.recovery_codes, []);
    admin.csrf = session.body.csrf_token;
    await admin.expectSessionCookie();
    assert.equal((await admin.api('GET', '/v1/me')).body.role, 'admin');
  });

  let inviteToken;
  await step('an invited responder registers their own passkey', async () => {
    const invite = await admin.api('POST', '/v1/team/invites', {
      email: 'rita@acme.test', display_name: 'Rita Responder', role: 'responder',
    });
    assert.equal(invite.status, 201, JSON.stringify(invite.body));
    assert.equal(invite.body.role, 'responder');
    inviteToken = invite.body.token;
    const options = await responder.api('POST', '/v1/auth/invites/options', { token: inviteToken });
    assert.equal(options.status, 200, JSON.stringify(options.body));
    const credential = await responder.create(options.body.options);
    const session = await responder.api('POST', '/v1/auth/invites/complete', {
      token: inviteToken, challenge_id: options.body.challenge_id, credential,
    });
    assert.equal(session.status, 200, JSON.stringify(session.body));
    assert.equal(session.body.recovery_codes.length, 10);
    responder.csrf = session.body.csrf_token;
    await responder.expectSessionCookie();
    const me = await responder.api('GET', '/v1/me');
    assert.equal(me.body.role, 'responder');
    assert.equal(me.body.email, 'rita@acme.test');
    const reused = await responder.api('POST', '/v1/auth/invites/options', { token: inviteToken });
    assert.equal(reused.status, 401, 'an accepted invitation is spent');
    const byResponder = await responder.api('POST', '/v1/team/invites', {
      email: 'mal@acme.test', display_name: 'Mal', role: 'admin',
    });
    assert.equal(byResponder.status, 403, 'only an administrator invites');
  });

  let caseId;
  let deviceId;
  await step('an enrolled Mac reports a failed control and a case opens', async () => {
    const grant = await admin.api('POST', '/v1/devices/enrollment-grants', {});
    assert.equal(grant.status, 201, JSON.stringify(grant.body));
    deviceId = 'mac-browser-1';
    const claim = await collector.request('POST', '/v1/devices/enroll', {
      token: grant.body.token, device_id: deviceId, display_name: 'Browser test Mac',
      platform: 'macos',
    });
    assert.equal(claim.status, 201, JSON.stringify(claim.body));
    collector.credential = claim.body;
    const batch = {
      events: [{
        actor: 'root',
        attributes: { control: 'santa', installed: true, running: false, status: 'failed' },
        device_id: deviceId, event_id: 'browser-ctl-1', event_type: 'endpoint_control_status',
        timestamp: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
      }],
    };
    const ingested = await collector.signed('POST', '/v1/ingest/events', batch);
    assert.equal(ingested.status, 202, JSON.stringify(ingested.body));
    const devices = await admin.api('GET', '/v1/devices');
    assert.equal(devices.body.devices[0].device_id, deviceId);
    caseId = await waitFor(() => openCaseId(admin, work), 30_000, () => 'no case was opened');
    const detail = await responder.api('GET', `/v1/cases/${caseId}`);
    assert.equal(detail.status, 200);
    assert.equal(detail.body.status, 'open');
  });

  await step('two-person containment: the proposer is refused, the second person approves', async () => {
    const proposed = await responder.api('POST', `/v1/cases/${caseId}/response-actions`, {
      action_type: 'isolate_endpoint', device_id: deviceId, rationale: 'Santa stopped on this Mac',
    });
    assert.equal(proposed.status, 201, JSON.stringify(proposed.body));
    assert.equal(proposed.body.status, 'proposed');
    const actionId = proposed.body.action_id;
    const self = await responder.api('POST', `/v1/response-actions/${actionId}/approve`);
    assert.equal(self.status, 403);
    assert.deepEqual(self.body, { error: 'authorization failed' });
    const noCsrf = await admin.api('POST', `/v1/response-actions/${actionId}/approve`, undefined, { csrf: false });
    assert.equal(noCsrf.status, 403, 'an approval without the CSRF token changes nothing');
    const listed = await admin.api('GET', '/v1/response-actions');
    assert.equal(listed.body.actions[0].status, 'proposed');
    const approved = await admin.api('POST', `/v1/response-actions/${actionId}/approve`);
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    assert.equal(approved.body.status, 'approved');
    const me = await admin.api('GET', '/v1/me');
    assert.equal(approved.body.approved_by, me.body.user_id);
    const polled = await collector.signed('GET', `/v1/agent/actions?device_id=${deviceId}`);
    assert.equal(polled.status, 200, JSON.stringify(polled.body));
    assert.equal(polled.body.actions[0].action_id, actionId);
    const result = await collector.signed('POST', `/v1/agent/actions/${actionId}/result`, {
      status: 'succeeded', summary: 'isolated',
    });
    assert.equal(result.status, 200, JSON.stringify(result.body));
    assert.deepEqual(result.body, { action_id: actionId, status: 'succeeded', changed: true });
  });

  await step('a recovery code signs in once', async () => {
    const recovered = await admin.api('POST', '/v1/auth/recovery', {
      tenant_slug: 'acme', email: 'ada@acme.test', recovery_code: adminCodes[0],
    });
    assert.equal(recovered.status, 200, JSON.stringify(recovered.body));
    const again = await admin.api('POST', '/v1/auth/recovery', {
      tenant_slug: 'acme', email: 'ada@acme.test', recovery_code: adminCodes[0],
    });
    assert.equal(again.status, 401);
  });

  await step('status and body of each edge case, over TLS from outside the browser', async () => {
    const adminCookie = await admin.sessionCookieValue();
    const responderCookie = await responder.sessionCookieValue();
    const as = (cookie, csrf) => ({
      cookie: `varnholt_session=${cookie}`, origin, 'x-csrf-token': csrf,
    });
    const adminHeaders = as(adminCookie, (await admin.api('GET', '/v1/auth/csrf')).body.csrf_token);
    const responderHeaders = as(responderCookie, responder.csrf);
    const without = (headers, name) => {
      const copy = { ...headers };
      delete copy[name];
      return copy;
    };
    const validation = { error: 'Check the required fields and their format.' };
    const cases = [
      ['login options without origin', 'POST', '/v1/auth/login/options',
        { tenant_slug: 'acme', email: 'ada@acme.test' }, {}, 403, { error: 'authorization failed' }],
      ['login options with an undefined member', 'POST', '/v1/auth/login/options',
        { tenant_slug: 'acme', email: 'ada@acme.test', remember: true }, { origin }, 422, validation],
      ['login options for an unknown person', 'POST', '/v1/auth/login/options',
        { tenant_slug: 'acme', email: 'nobody@acme.test' }, { origin }, 401,
        { error: 'authentication failed' }],
      ['bootstrap with a bad slug', 'POST', '/v1/bootstrap/options',
        { token: 'x'.repeat(43), tenant_slug: 'a b', tenant_display_name: 'A', email: 'a@b.test',
          display_name: 'A' }, { origin }, 401,
        { error: 'The one-time setup code is invalid or expired. Generate a fresh code and try again.' }],
      ['me without a session', 'GET', '/v1/me', undefined, {}, 401, { error: 'authentication failed' }],
      ['devices without a session', 'GET', '/v1/devices', undefined, {}, 401,
        { error: 'authentication failed' }],
      ['cross-origin mutation', 'POST', '/v1/devices/enrollment-grants', {},
        { ...adminHeaders, origin: 'https://evil.test' }, 403, { error: 'authorization failed' }],
      ['mutation with a wrong CSRF token', 'POST', '/v1/devices/enrollment-grants', {},
        { ...adminHeaders, 'x-csrf-token': 'wrong' }, 403, { error: 'authorization failed' }],
      ['grant of 4 minutes', 'POST', '/v1/devices/enrollment-grants', { expires_in_minutes: 4 },
        adminHeaders, 422, validation],
      ['grant by a responder', 'POST', '/v1/devices/enrollment-grants', {}, responderHeaders, 403,
        { error: 'authorization failed' }],
      ['invite for an address in use', 'POST', '/v1/team/invites',
        { email: 'rita@acme.test', display_name: 'Rita', role: 'responder' }, adminHeaders, 409,
        { error: 'human invite could not be issued' }],
      ['invite with a viewer role', 'POST', '/v1/team/invites',
        { email: 'vic@acme.test', display_name: 'Vic', role: 'viewer' }, adminHeaders, 422, validation],
      ['unknown case', 'GET', '/v1/cases/no-such-case', undefined, adminHeaders, 404,
        { error: 'case is unavailable' }],
      ['note on an unknown case', 'POST', '/v1/cases/no-such-case/notes', { note: 'x' },
        adminHeaders, 404, { error: 'case is unavailable' }],
      ['transition to an undefined status', 'POST', `/v1/cases/${caseId}/transitions`,
        { status: 'archived' }, adminHeaders, 422, validation],
      ['approval of an unknown action', 'POST', '/v1/response-actions/no-such-action/approve',
        undefined, adminHeaders, 404, { error: 'response action is unavailable' }],
      ['action list limit 0', 'GET', '/v1/response-actions?limit=0', undefined, adminHeaders, 400,
        { error: 'response action input rejected' }],
      ['replay of an unknown alert', 'POST', '/v1/alerts/no-such-alert/replay', {}, adminHeaders, 404,
        { error: 'alert replay failed' }],
      ['replay in an undefined mode', 'POST', '/v1/alerts/no-such-alert/replay', { mode: 'later' },
        adminHeaders, 422, validation],
      ['dashboard cases of an undefined status', 'GET', '/v1/dashboard/cases?status=archived',
        undefined, adminHeaders, 422, validation],
      ['dashboard devices limit 0', 'GET', '/v1/dashboard/devices?limit=0', undefined, adminHeaders,
        400, { error: 'dashboard projection is unavailable' }],
      ['retention policy of 29 days', 'PUT', '/v1/retention/policy', { telemetry_days: 29 },
        adminHeaders, 422, validation],
      ['retention applied by a responder', 'POST', '/v1/retention/apply', {}, responderHeaders,
        403, { error: 'authorization failed' }],
      ['rotation of an unknown device', 'POST', '/v1/devices/no-such-mac/credentials/rotate', {},
        adminHeaders, 409,
        { error: 'device enrollment failed' }],
      ['revocation of an unknown device', 'POST', '/v1/devices/no-such-mac/revoke', undefined,
        adminHeaders, 200, { revoked: false }],
    ];
    for (const [name, method, target, body, headers, status, expected] of cases) {
      const answer = await collector.request(method, target, body, headers);
      assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
      assert.deepEqual(answer.body, expected, name);
      assert.ok(!answer.raw.includes(adminCookie) && !answer.raw.includes(responderCookie),
        `${name}: no session token in the answer`);
    }

    const me = await collector.request('GET', '/v1/me', undefined,
      { ...adminHeaders, 'x-network-id': 'some-other-network' });
    assert.equal(me.body.email, 'ada@acme.test', 'x-network-id leaves /v1/me the home identity');
    const verified = await collector.request('GET', '/v1/audit/verify', undefined, adminHeaders);
    assert.equal(verified.status, 200);
    assert.equal(verified.body.valid, true, JSON.stringify(verified.body));
    const grant = await collector.request('POST', '/v1/devices/enrollment-grants', {}, adminHeaders);
    assert.equal(grant.status, 201);
    assert.equal(grant.body.expected_device_id, null);
    const minutes = (Date.parse(grant.body.expires_at) - Date.now()) / 60000;
    assert.ok(minutes > 14 && minutes <= 15, `default grant lifetime ${minutes} minutes`);
    assert.ok(grant.body.expires_at.endsWith('+00:00'));

    // The bootstrap budget: five attempts per address in ten minutes, of
    // which the journey spent two; the sixth is refused whatever the token.
    const attempt = () => collector.request('POST', '/v1/bootstrap/options', {
      token: 'y'.repeat(43), tenant_slug: 'late', tenant_display_name: 'Late',
      email: 'late@late.test', display_name: 'Late',
    }, { origin });
    for (let i = 4; i <= 5; ++i) assert.equal((await attempt()).status, 401, `attempt ${i}`);
    const limited = await attempt();
    assert.equal(limited.status, 429);
    assert.match(limited.headers['retry-after'], /^[0-9]+$/);
    assert.equal(limited.body.error, `Too many attempts. Try again in ${limited.headers['retry-after']} seconds.`);
  });

  assert.ok(!server.log().includes(await admin.sessionCookieValue()), 'no session token in the log');
}

// The newest case of the tenant: from the case list once the appliance
// serves it, else (while the list's projection is not part of the build)
// from the database file, read-only.
async function openCaseId(person, directory) {
  const listed = await person.api('GET', '/v1/cases');
  if (listed.status === 200 && Array.isArray(listed.body) && listed.body.length) {
    return listed.body[0].case_id;
  }
  const id = execFileSync('sqlite3', [
    '-readonly', path.join(directory, 'appliance.db'),
    "SELECT case_id FROM cases WHERE status = 'open' ORDER BY opened_at DESC LIMIT 1",
  ], { encoding: 'utf8' }).trim();
  return id || null;
}

// One person: a Chromium of their own with a fresh profile and a virtual
// platform authenticator.
class Person {
  static async open(name) {
    const profile = fs.mkdtempSync(path.join(work, `profile-${name}-`));
    const { context, page } = await openPasskeyBrowser(chromium, profile, {
      // The JSON answers carry "default-src 'none'"; the test's own fetch
      // calls run in those documents.
      bypassCSP: true,
    });
    return new Person(context, page);
  }

  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.csrf = '';
  }

  async visit(origin) {
    this.origin = origin;
    const answer = await this.page.goto(`${origin}/health`);
    assert.equal(answer.status(), 200);
  }

  async api(method, target, body, { csrf = true } = {}) {
    return this.page.evaluate(async ({ method, target, body, csrf }) => {
      const headers = {};
      if (body !== undefined) headers['content-type'] = 'application/json';
      if (csrf) headers['x-csrf-token'] = csrf;
      const answer = await fetch(target, {
        method, headers, credentials: 'same-origin',
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await answer.text();
      let parsed;
      try { parsed = JSON.parse(text); } catch { parsed = text; }
      return { status: answer.status, body: parsed };
    }, { method, target, body, csrf: csrf ? this.csrf : '' });
  }

  // navigator.credentials.create with the appliance's options, answered in
  // WebAuthn JSON form.
  async create(options) {
    return this.page.evaluate(async (options) => {
      const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(options);
      const credential = await navigator.credentials.create({ publicKey });
      return credential.toJSON();
    }, options);
  }

  async get(options) {
    return this.page.evaluate(async (options) => {
      const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(options);
      const credential = await navigator.credentials.get({ publicKey });
      return credential.toJSON();
    }, options);
  }

  async sessionCookie() {
    const cookies = await this.context.cookies(this.origin);
    return cookies.find((cookie) => cookie.name === 'varnholt_session') || null;
  }

  async sessionCookieValue() {
    const cookie = await this.sessionCookie();
    return cookie ? cookie.value : null;
  }

  async expectSessionCookie() {
    const cookie = await this.sessionCookie();
    assert.ok(cookie, 'the session cookie is set');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.secure, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    const lifetime = cookie.expires - Date.now() / 1000;
    assert.ok(lifetime > 8 * 3600 - 120 && lifetime <= 8 * 3600 + 5, `cookie lifetime ${lifetime}`);
    const hidden = await this.page.evaluate(() => document.cookie);
    assert.ok(!hidden.includes('varnholt_session'), 'page scripts cannot read the session cookie');
  }

  async close() {
    await this.context.close();
  }
}

await run(main);
