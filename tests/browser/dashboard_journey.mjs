// The analyst dashboard page in a real Chromium against the built appliance,
// driven the way a person drives it: by keyboard only (Tab to a control,
// Enter to act, typing into fields), with the page's own Content-Security-
// Policy in force. The journey: bootstrap from the printed token, passkey
// sign-out and sign-in, an enrollment code, a Mac enrolled and reporting
// through signed requests from this test, the alert and its case in the
// queue, a note, an assignment and a containment proposal, an invited second
// person who approves it while the proposer's own approval is refused by the
// server. Markup in a rule title, a device name and a note stays text.
// Screenshots of the main views go to the artifacts directory.
//
// usage: node dashboard_journey.mjs <varnholt-runtime> [artifacts directory]
// Exits 77 (skipped) when Chromium or the driver is not installed.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Collector, journey, serveStandalone, skip } from '../../tools/fleet/harness.mjs';
import {
  findChromium, freePort, makeCertificate, openPasskeyBrowser, SOURCE_DIR, waitFor,
} from '../../tools/fleet/lib.mjs';

const runtimeBinary = process.argv[2];
if (!runtimeBinary || !fs.existsSync(runtimeBinary)) {
  console.error('usage: node dashboard_journey.mjs <varnholt-runtime> [artifacts directory]');
  process.exit(2);
}
const { chromium, missing } = findChromium();
if (missing) skip(missing);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-dashboard-'));
const artifacts = path.resolve(process.argv[3] || path.join(work, 'artifacts'));
fs.mkdirSync(artifacts, { recursive: true });
const { cleanups, step, run } = journey();
// Registered first, so removed last: after the browsers and the appliance.
cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

const MARKUP_TITLE = 'Probe <img src=x onerror="window.__xss=1"> launched';
const MARKUP_DEVICE = 'Mac <img src=x onerror="window.__xss=2">';
const MARKUP_NOTE = 'Checked <b>Santa</b> <script>window.__xss=3</script><img src=x onerror="window.__xss=4">';
const CONTROL_TITLE = 'Required endpoint security control failed';
const DEVICE_ID = 'mac-journey-1';

// The packaged rules plus one whose title holds markup.
function rulesDirectory() {
  const directory = path.join(work, 'rules');
  fs.mkdirSync(directory);
  for (const name of fs.readdirSync(path.join(SOURCE_DIR, 'data', 'rules'))) {
    fs.copyFileSync(path.join(SOURCE_DIR, 'data', 'rules', name), path.join(directory, name));
  }
  fs.writeFileSync(path.join(directory, 'markup_probe.yml'), [
    'id: VH-TEST-MARKUP',
    'rule_version: 1',
    `title: ${MARKUP_TITLE}`,
    'description: A browser-test rule whose title holds markup.',
    'status: experimental',
    'logsource:',
    '  product: macos',
    'detection:',
    '  probe:',
    '    event_type: process_start',
    '    image|endswith: markup-probe',
    '  condition: probe',
    'level: low',
    '',
  ].join('\n'));
  return directory;
}

async function main() {
  const port = await freePort();
  const origin = `https://localhost:${port}`;
  const tls = makeCertificate(path.join(work, 'tls'));
  const appliance = [
    '--database', path.join(work, 'appliance.db'),
    '--secrets-directory', path.join(work, 'secrets'),
    '--rules', rulesDirectory(),
    '--admin-origin', origin,
    '--rp-id', 'localhost',
  ];
  const token = execFileSync(runtimeBinary, ['standalone', 'bootstrap-token', ...appliance], {
    encoding: 'utf8',
  }).trim();

  await serveStandalone({ runtime: runtimeBinary, appliance, port, tls, cleanups });

  const collector = new Collector(port, fs.readFileSync(tls.cert));
  const admin = await Person.open('admin');
  const responder = await Person.open('responder');
  cleanups.push(() => admin.close(), () => responder.close());

  await step('the page answers with a nonce-only policy that changes per answer', async () => {
    const answer = await admin.page.goto(`${origin}/admin?investigate=1`);
    assert.equal(answer.status(), 200);
    const policy = answer.headers()['content-security-policy'];
    const match = policy.match(/^default-src 'none'; style-src 'nonce-([A-Za-z0-9_-]{32})'; script-src 'nonce-\1'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'$/);
    assert.ok(match, policy);
    assert.ok(!policy.includes('unsafe'), policy);
    const again = await collector.request('GET', '/admin');
    assert.ok(!again.headers['content-security-policy'].includes(match[1]), 'a fresh nonce per answer');
    const markup = await admin.page.content();
    assert.ok(!/\son[a-z]+=/i.test(markup.replace(/<script[\s\S]*<\/script>/, '')), 'no inline handlers');
    await admin.chip('Setup required');
  });

  await step('bootstrap the first administrator from the printed token, by keyboard', async () => {
    const page = admin.page;
    await admin.type('#bootstrap-form input[name=token]', token);
    await admin.type('#bootstrap-form input[name=email]', 'ada@acme.test');
    await admin.type('#bootstrap-form input[name=display_name]', 'Ada Admin');
    await admin.press('#bootstrap-form button[type=submit]');
    await admin.chip('Connected');
    const codes = (await page.locator('#recovery-codes').textContent()).split('\n');
    assert.equal(codes.length, 10, 'ten recovery codes, one per line');
    assert.equal(await page.locator('#identity-name').textContent(), 'Ada Admin');
    assert.equal(await page.locator('#identity-detail').textContent(), 'ada@acme.test · admin');
    assert.equal(await page.locator('#administration').isVisible(), true);
    await admin.press('#recovery-done');
    assert.deepEqual(await admin.storage(), { session: ['varnholt-network'], local: [] });
    await admin.shot('overview');
  });

  await step('sign out, then sign in again with the passkey', async () => {
    await admin.press('#sign-out');
    await admin.chip('Sign in required');
    assert.equal(await admin.page.locator('#workspace').isVisible(), false);
    await admin.type('#login-form input[name=tenant_slug]', 'varnholt');
    await admin.type('#login-form input[name=email]', 'ada@acme.test');
    await admin.shot('sign-in');
    await admin.press('#login-form button[type=submit]');
    await admin.chip('Connected');
    assert.deepEqual(await admin.storage(), { session: ['varnholt-network'], local: [] });
  });

  await step('an enrollment code enrolls a Mac whose telemetry opens cases in the queue', async () => {
    const page = admin.page;
    await admin.press('#grant-form button[type=submit]');
    const code = await waitFor(async () => (await page.locator('#grant-code').textContent()) || null, 10_000, 'no code shown');
    await admin.shot('administration');
    const claim = await collector.request('POST', '/v1/devices/enroll', {
      token: code, device_id: DEVICE_ID, display_name: MARKUP_DEVICE, platform: 'macos',
    });
    assert.equal(claim.status, 201, JSON.stringify(claim.body));
    collector.credential = claim.body;
    const now = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    const batch = {
      events: [
        { actor: 'root', attributes: { control: 'santa', installed: true, running: false, status: 'failed' },
          device_id: DEVICE_ID, event_id: 'journey-ctl-1', event_type: 'endpoint_control_status', timestamp: now },
        { actor: 'ada', attributes: { image: '/tmp/markup-probe' }, device_id: DEVICE_ID,
          event_id: 'journey-probe-1', event_type: 'process_start', timestamp: now },
      ],
    };
    const ingested = await collector.signed('POST', '/v1/ingest/events', batch);
    assert.equal(ingested.status, 202, JSON.stringify(ingested.body));
    await waitFor(async () => {
      await admin.press('#refresh');
      await admin.chip('Connected');
      return (await page.locator('#case-queue .case-row').count()) === 2;
    }, 30_000, 'the two cases did not appear in the queue');
    const titles = await page.locator('#case-queue .row-title').allTextContents();
    assert.deepEqual(titles, [CONTROL_TITLE, MARKUP_TITLE], 'priority order, markup shown as text');
    assert.equal(await page.locator('#metric-open-value').textContent(), '2');
    const device = page.locator('#device-list .device-row').first();
    assert.equal(await device.locator('.row-title').textContent(), MARKUP_DEVICE);
  });

  await step('the case workbench shows evidence; a note, an assignment and a proposal', async () => {
    const page = admin.page;
    await admin.press(`#case-queue .case-row:has-text("${CONTROL_TITLE}")`);
    await waitFor(async () => (await page.locator('#case-title').textContent()) === CONTROL_TITLE
      && (await page.locator('#evidence-list .evidence-card').count()) === 1, 10_000, 'case did not load');
    const card = page.locator('#evidence-list .evidence-card');
    assert.equal(await card.locator('a').first().textContent(), MARKUP_DEVICE, 'the device name is text');
    assert.match(await card.textContent(), /A detection rule matched a security-component check\./);
    await admin.shot('case-evidence');

    await admin.press('#tab-actions');
    await admin.type('#note-form textarea[name=note]', MARKUP_NOTE);
    await admin.press('#note-form button[type=submit]');
    await admin.toast('Note added.');

    await admin.choose('#assign-form select[name=assignee_user_id]', 'Ada Admin (admin)');
    await admin.press('#assign-form button[type=submit]');
    await admin.toast('Case ownership saved.');

    await waitFor(async () => (await page.locator('#propose-form select[name=device_id]').inputValue()) === DEVICE_ID,
      10_000, 'the linked device is not offered');
    await admin.type('#propose-form textarea[name=rationale]', 'Santa stopped on this Mac');
    await admin.press('#propose-form button[type=submit]');
    await admin.toast('Proposal created. Another person must review it.');
    await admin.shot('case-actions');

    await admin.press('#tab-timeline');
    await waitFor(async () => (await page.locator('#timeline').textContent()).includes(MARKUP_NOTE), 10_000,
      'the note is not in the timeline');
    const timeline = await page.locator('#timeline li span:not(.when)').allTextContents();
    assert.ok(timeline.includes(MARKUP_NOTE), JSON.stringify(timeline));
    assert.ok(timeline.some((line) => line.startsWith('Ownership changed from Unassigned to Ada Admin')), JSON.stringify(timeline));
    assert.ok(timeline.includes(`Alert: ${CONTROL_TITLE}`), JSON.stringify(timeline));
    await admin.shot('case-timeline');
  });

  await step("the proposer's own approval is refused by the server", async () => {
    const page = admin.page;
    await admin.press('#response-queue .case-row');
    const approve = page.locator('#review-approve');
    assert.equal(await approve.textContent(), 'Another human must review');
    assert.equal(await approve.isDisabled(), true);
    // Past the page's gate, straight to the server.
    await approve.evaluate((button) => { button.disabled = false; });
    await admin.press('#review-approve');
    await admin.toast('authorization failed');
    await admin.shot('response-proposer');
  });

  let invitation;
  await step('an administrator invites a responder who accepts with a passkey', async () => {
    await admin.type('#invite-form input[name=email]', 'rita@acme.test');
    await admin.type('#invite-form input[name=display_name]', 'Rita Responder');
    await admin.press('#invite-form button[type=submit]');
    invitation = await waitFor(async () => (await admin.page.locator('#invite-code').textContent()) || null,
      10_000, 'no invitation shown');
    const page = responder.page;
    await page.goto(`${origin}/admin?investigate=1`);
    await responder.chip('Sign in required');
    await responder.type('#accept-form input[name=token]', invitation);
    await responder.press('#accept-form button[type=submit]');
    await responder.chip('Connected');
    assert.equal(await page.locator('#identity-detail').textContent(), 'rita@acme.test · responder');
    assert.equal(await page.locator('#administration').isVisible(), false, 'administration is for admins');
    assert.equal(await page.locator('#nav-administration').isVisible(), false);
  });

  await step('the second person sees the proposal and approves it', async () => {
    const page = responder.page;
    await responder.press('#response-queue .case-row');
    assert.equal(await page.locator('#review-approve').textContent(), 'Approve and queue for device');
    await responder.shot('response-review');
    await responder.press('#review-approve');
    await responder.toast('Approved: the action is approved.');
    await waitFor(async () => (await page.locator('#response-queue .status-chip').first().textContent()) === 'approved',
      10_000, 'the queue does not show the approval');
    const polled = await collector.signed('GET', `/v1/agent/actions?device_id=${DEVICE_ID}`);
    assert.equal(polled.status, 200, JSON.stringify(polled.body));
    assert.equal(polled.body.actions.length, 1);
    assert.equal(polled.body.actions[0].action_type, 'isolate_endpoint');
    await responder.press('a[href="#system"]');
    await responder.shot('system');
  });

  await step('an administrator keeps telemetry 30 days and applies retention from the card', async () => {
    const page = admin.page;
    await admin.press('a[href="#system"]');
    await waitFor(async () => (await page.locator('#retention-summary').textContent())
      .startsWith('Telemetry is kept for 90 days.'), 10_000, 'the retention card shows no policy');
    assert.match(await page.locator('#retention-summary').textContent(), /Retention has not run yet\.$/);
    await admin.type('#retention-form input[name="telemetry_days"]', '30');
    await admin.press('#retention-form button[type="submit"]');
    await admin.toast('Retention policy saved.');
    await admin.press('#retention-apply');
    await admin.toast('Retention removed 0 finished jobs and 0 unreferenced events.');
    await waitFor(async () => /^Telemetry is kept for 30 days\..* Last run .* removed 0 finished jobs/
      .test(await page.locator('#retention-summary').textContent()), 10_000, 'the last run is not shown');
    await admin.shot('retention');
  });

  await step('as a viewer the same person sees evidence and guidance but no actions', async () => {
    // A role changed by the network's administrator takes effect at once.
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(work, 'appliance.db'),
      "UPDATE users SET role = 'viewer' WHERE email = 'rita@acme.test'"]);
    const page = responder.page;
    await page.reload();
    await responder.chip('Connected');
    assert.equal(await page.locator('#identity-detail').textContent(), 'rita@acme.test · viewer');
    await waitFor(async () => (await page.locator('#evidence-list .evidence-card').count()) === 1, 10_000,
      'no evidence for the viewer');
    assert.equal(await page.locator('#evidence-list button').count(), 0, 'no replay buttons');
    const steps = await page.locator('#evidence-list .evidence-card ol li').allTextContents();
    assert.match(steps.at(-1), /read-only/, 'the last step names the read-only role');
    await responder.press('#tab-actions');
    assert.equal(await page.locator('#actions-readonly').isVisible(), true);
    assert.equal(await page.locator('#actions-forms').isVisible(), false, 'no action forms');
    await responder.shot('viewer-case');
  });

  await step("a device's findings link filters the queue; an ambiguous link loads nothing", async () => {
    const page = admin.page;
    await admin.press('a[href="#system"]');
    await admin.press('#device-list a');
    await admin.chip('Connected');
    const query = new URL(page.url()).searchParams;
    assert.equal(query.get('investigate'), '1');
    assert.equal(query.get('device'), DEVICE_ID);
    await waitFor(async () => (await page.locator('#device-context h3').textContent().catch(() => '')) === `Findings of ${MARKUP_DEVICE}`,
      10_000, 'no device context');
    assert.equal(await page.locator('#case-queue .case-row').count(), 2, 'both cases came from the device');
    const network = query.get('network');
    await page.goto(`${origin}/admin?investigate=1&network=${network}&network=other#cases`);
    await admin.chip('Network unavailable');
    assert.equal(await page.locator('#signin-heading').textContent(), 'Open an available network');
    assert.equal(await page.locator('#signin-error').textContent(),
      'This investigation link is ambiguous. Return to the network console and reopen it.');
    assert.equal(await page.locator('#workspace').isVisible(), false);
    assert.equal(await page.locator('#case-queue .case-row').count(), 0, 'nothing was loaded');
    await page.goto(`${origin}/admin?investigate=1&network=someone-else`);
    await admin.chip('Network unavailable');
    assert.equal(await page.locator('#signin-error').textContent(),
      'This network is unavailable to your account. Return to the network console and select an available network.');
  });

  await step('markup ran nowhere; no CSP violation or script error in the whole journey', async () => {
    for (const person of [admin, responder]) {
      assert.equal(await person.page.evaluate(() => window.__xss), undefined, `${person.name}: markup ran`);
      assert.equal(await person.page.locator('#workspace img').count(), 0, `${person.name}: an image was built`);
      assert.deepEqual(person.problems, [], `${person.name}: console problems`);
      assert.deepEqual(await person.page.evaluate(() => window.__cspViolations || []), [], `${person.name}: CSP`);
    }
  });
}

// One person: a Chromium of their own with a fresh profile, a virtual
// platform authenticator, the page's own CSP in force, and a record of
// every script error and CSP report.
class Person {
  static async open(name) {
    const profile = fs.mkdtempSync(path.join(work, `profile-${name}-`));
    const { context, page } = await openPasskeyBrowser(chromium, profile, {
      viewport: { width: 1440, height: 1000 },
    });
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    return new Person(name, context, page);
  }

  constructor(name, context, page) {
    this.name = name;
    this.context = context;
    this.page = page;
    this.problems = [];
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      const text = message.text();
      // Refused requests (401 before sign-in, 403 for the proposer) are
      // logged by Chromium itself.
      if (message.type() === 'error' && !text.startsWith('Failed to load resource')) {
        this.problems.push(`console: ${text}`);
      }
      if (/Content Security Policy/i.test(text)) this.problems.push(`csp: ${text}`);
    });
  }

  async chip(text) {
    await waitFor(async () => (await this.page.locator('#connection').textContent()) === text, 20_000,
      async () => `${this.name}: the connection chip never read ${text}`);
  }

  async toast(text) {
    await waitFor(async () => (await this.page.locator('#toast').textContent()) === text, 15_000,
      () => `${this.name}: no toast "${text}"`);
  }

  // Tab until the element has focus: proof that the keyboard reaches it.
  async focus(selector) {
    const target = this.page.locator(selector).first();
    await target.waitFor({ state: 'visible', timeout: 15_000 });
    for (let presses = 0; presses < 400; presses += 1) {
      if (await target.evaluate((node) => node === document.activeElement)) return;
      await this.page.keyboard.press('Tab');
    }
    throw new Error(`${this.name}: ${selector} is not reachable with Tab`);
  }

  async press(selector) {
    await this.focus(selector);
    await this.page.keyboard.press('Enter');
  }

  async type(selector, text) {
    await this.focus(selector);
    await this.page.keyboard.press('Control+A');
    await this.page.keyboard.press('Delete');
    await this.page.keyboard.type(text);
  }

  // A select driven with the arrow keys to the option of that label.
  async choose(selector, label) {
    await this.focus(selector);
    const select = this.page.locator(selector).first();
    const { current, wanted } = await select.evaluate((node, label) => ({
      current: node.selectedIndex,
      wanted: [...node.options].findIndex((option) => option.textContent === label),
    }), label);
    assert.ok(wanted >= 0, `${selector} has no option ${label}`);
    for (let i = current; i < wanted; i += 1) await this.page.keyboard.press('ArrowDown');
    for (let i = current; i > wanted; i -= 1) await this.page.keyboard.press('ArrowUp');
    assert.equal(await select.evaluate((node) => node.options[node.selectedIndex].textContent), label);
  }

  async storage() {
    return this.page.evaluate(() => ({
      session: Object.keys(sessionStorage), local: Object.keys(localStorage),
    }));
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(artifacts, `${this.name}-${name}.png`), fullPage: true });
  }

  async close() {
    await this.context.close();
  }
}

await run(main, { summary: ` (screenshots in ${artifacts})` });
