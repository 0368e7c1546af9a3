// The network console in a real Chromium against the built appliance,
// driven by keyboard only (Tab to a control, Enter or Space to act, arrow
// keys in pickers and choices, typing into fields) under the page's own
// Content-Security-Policy. The journey: a visitor without a session is sent
// to /admin; the first administrator becomes the platform owner, sets up the
// home network's account names and creates a second network (its name holds
// markup); the entry route goes on and off; a person (name with markup) gets
// a one-time password that the secret dialog forgets; pausing refuses the
// person's sign-ins until the network is resumed; a second tab's change
// turns the first tab's stale dialog into the conflict text; a dialog whose
// network selection moved refuses to act; an invitation (address with
// markup) is cancelled and a second network admin joins, sees only that
// network and resolves the person's reset request; the person's Mac (name
// with markup) enrolls and its connection details open; disabling the
// person ends their sign-ins and keeps the Mac; as a viewer the same admin
// sees only the read-only explanations; sign-out forgets the stored network. Screenshots of the main views go to the artifacts directory.
//
// usage: node console_journey.mjs <varnholt-runtime> [artifacts directory]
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
  console.error('usage: node console_journey.mjs <varnholt-runtime> [artifacts directory]');
  process.exit(2);
}
const { chromium, missing } = findChromium();
if (missing) skip(missing);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnholt-console-'));
const artifacts = path.resolve(process.argv[3] || path.join(work, 'artifacts'));
fs.mkdirSync(artifacts, { recursive: true });
const { cleanups, step, run } = journey();
cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));

const BASE_DOMAIN = 'acme.test';
const MARKUP_NETWORK = 'North <img src=x onerror="window.__xss=1"> office';
const MARKUP_RENAMED = 'North <i>renamed</i><script>window.__xss=2</script>';
const MARKUP_PERSON = 'Ola <b>Bold</b><img src=x onerror="window.__xss=3">';
const MARKUP_EMAIL = '<img src=x onerror="window.__xss=4">@north.test';
const MARKUP_DEVICE = 'Mac <img src=x onerror="window.__xss=5">';
const DEVICE_ID = 'mac-ola-1';
const PERSON = 'ola@north.acme.test';
const CONFLICT = 'the network changed; refresh before trying again';
const NETWORK_CHANGED = 'The selected network changed. Close this dialog and try again.';
const MANAGEMENT_CONTROLS = [
  'Create network', 'Network settings', 'Web address', 'Set up account names', 'Add person',
  'Invite network admin', 'Person settings', 'Manage access', 'Cancel invitation', 'Review reset',
];

async function main() {
  const port = await freePort();
  const origin = `https://localhost:${port}`;
  const tls = makeCertificate(path.join(work, 'tls'));
  const appliance = [
    '--database', path.join(work, 'appliance.db'),
    '--secrets-directory', path.join(work, 'secrets'),
    '--rules', path.join(SOURCE_DIR, 'data', 'rules'),
    '--admin-origin', origin,
    '--rp-id', 'localhost',
  ];
  process.env.VARNHOLT_NETWORK_BASE_DOMAIN = BASE_DOMAIN;
  const token = execFileSync(runtimeBinary, ['standalone', 'bootstrap-token', ...appliance], {
    encoding: 'utf8',
  }).trim();
  await serveStandalone({ runtime: runtimeBinary, appliance, port, tls, cleanups });

  const client = new Collector(port, fs.readFileSync(tls.cert));
  const endpointLogin = (username, password) => client.request('POST', '/v1/endpoint/login', { username, password });
  const entry = (host) => client.request('GET', '/', undefined, { host: `${host}:${port}` });

  const owner = await Person.open('owner');
  cleanups.push(() => owner.close());
  const people = [owner];

  await step('the console answers under its own nonce-only policy, fresh per answer', async () => {
    const answer = await owner.page.goto(`${origin}/console?network=elsewhere`);
    assert.equal(answer.status(), 200);
    const policy = answer.headers()['content-security-policy'];
    const match = policy.match(/^default-src 'none'; style-src 'nonce-([A-Za-z0-9_-]{32})'; script-src 'nonce-\1'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'$/);
    assert.ok(match, policy);
    const again = await client.request('GET', '/console');
    assert.equal(again.status, 200);
    assert.ok(!again.headers['content-security-policy'].includes(match[1]), 'a fresh nonce per answer');
    const markup = await owner.page.content();
    assert.ok(!/\son[a-z]+=/i.test(markup.replace(/<script[\s\S]*<\/script>/, '')), 'no inline handlers');
  });

  await step('a visitor without a session is sent to /admin, keeping the network link', async () => {
    const page = owner.page;
    await owner.visible('#signed-out');
    assert.equal(await page.locator('#signed-out h1').textContent(), 'Welcome to Varnholt');
    for (const hidden of ['#refresh', '#sign-out', '#picker-label', '#workspace']) {
      assert.equal(await page.locator(hidden).isVisible(), false, `${hidden} is hidden`);
    }
    await owner.shot('signed-out');
    await owner.press('#sign-in-link');
    await waitFor(() => new URL(page.url()).pathname === '/admin', 10_000, 'not sent to /admin');
    assert.equal(new URL(page.url()).searchParams.get('network'), 'elsewhere');
    await owner.chip('Setup required');
  });

  await step('the first administrator bootstraps, stores the codes and lands in the console as owner', async () => {
    const page = owner.page;
    await owner.type('#bootstrap-form input[name=token]', token);
    await owner.type('#bootstrap-form input[name=email]', 'ada@acme.test');
    await owner.type('#bootstrap-form input[name=display_name]', 'Ada Owner');
    await owner.press('#bootstrap-form button[type=submit]');
    await owner.visible('#recovery-card');
    assert.equal((await page.locator('#recovery-codes').textContent()).split('\n').length, 10);
    await owner.press('#recovery-done');
    await waitFor(() => new URL(page.url()).pathname === '/console', 15_000, 'not sent to the console');
    // The link named a network this person cannot see: their own instead,
    // with the explanation, and the hint gone from the address bar.
    await owner.notice('This network link is not available to your account. Select Refresh to return to your own network.');
    assert.equal(page.url(), `${origin}/console`);
    assert.equal(await page.locator('#workspace').isVisible(), false);
    await owner.press('#refresh');
    await owner.settled();
    assert.equal(await page.locator('#role-label').textContent(), 'Platform owner');
    assert.equal(await page.locator('#workspace-label').textContent(), 'Varnholt');
    assert.equal(await page.locator('#status-heading').textContent(), 'Set up account names for your people');
    assert.deepEqual(await owner.storage(), { session: ['varnholt-network'], local: [] });
    await owner.shot('overview-new-appliance');
  });

  await step('the owner sets up the home network\'s account names', async () => {
    const page = owner.page;
    await owner.press('#network-list li:has-text("Existing network") button:has-text("Set up account names")');
    await owner.dialog('Set up account names');
    await owner.type('#dialog input[name=slug]', 'home');
    assert.equal(await page.locator('#dialog .preview').textContent(), `Names look like person@home.${BASE_DOMAIN}`);
    await owner.check('#dialog input[name=confirmed]');
    await owner.shot('dialog-account-names');
    await owner.press('#dialog-submit');
    await owner.settled('Account names set up.');
    const card = page.locator('#network-list li').first();
    assert.equal(await card.locator('.domain').textContent(), `home.${BASE_DOMAIN}`);
    assert.match(await card.textContent(), /Account names only · web entry disabled/);
  });

  let north;
  await step('the owner creates a network whose name holds markup; it is shown as text', async () => {
    const page = owner.page;
    await owner.press('#create-network');
    await owner.dialog('Create network');
    await owner.type('#dialog input[name=display_name]', MARKUP_NETWORK);
    await owner.type('#dialog input[name=slug]', 'north');
    assert.equal(await page.locator('#dialog .preview').textContent(),
      `Accounts look like your-name@north.${BASE_DOMAIN}. No mailbox is required.`);
    await owner.press('#dialog-submit');
    await owner.settled('Network created.');
    north = await page.evaluate(() => sessionStorage.getItem('varnholt-network'));
    assert.equal(await page.locator('#workspace-label').textContent(), MARKUP_NETWORK, 'the new network is selected');
    const titles = await page.locator('#network-list h3').allTextContents();
    assert.deepEqual(titles, ['Varnholt', MARKUP_NETWORK]);
    assert.deepEqual(await page.locator('#network-picker option').allTextContents(), ['Varnholt', MARKUP_NETWORK]);
    assert.equal(await page.locator('#status-heading').textContent(), 'Connect a Mac to start reporting');
    const link = new URL(await page.locator('#nav a[data-investigate]').getAttribute('href'), origin);
    assert.equal(link.searchParams.get('investigate'), '1');
    assert.equal(link.searchParams.get('network'), north);
    assert.equal(link.hash, '#cases');
    await owner.shot('networks');
  });

  await step('the owner switches the entry route on and off', async () => {
    const page = owner.page;
    const card = `#network-list li:has-text("north.${BASE_DOMAIN}")`;
    await owner.press(`${card} button:has-text("Web address")`);
    await owner.dialog('Network web address');
    assert.match(await page.locator('#dialog').textContent(), new RegExp(`https://north\\.${BASE_DOMAIN}:${port}/`));
    await owner.pick('enabled', 'on');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Web address saved.');
    assert.match(await page.locator(card).textContent(), /Web entry enabled · DNS\/HTTPS not verified/);
    const sent = await entry(`north.${BASE_DOMAIN}`);
    assert.equal(sent.status, 303);
    assert.equal(sent.headers.location, `${origin}/console?network=${encodeURIComponent(north)}`);

    // The entry route's address opens the console on that network, once.
    await owner.choose('#network-picker', 'Varnholt');
    await owner.settled();
    assert.equal(await page.locator('#workspace-label').textContent(), 'Varnholt');
    await page.goto(sent.headers.location);
    await owner.settled();
    assert.equal(page.url(), `${origin}/console`);
    assert.equal(await page.locator('#workspace-label').textContent(), MARKUP_NETWORK);

    await owner.press(`${card} button:has-text("Web address")`);
    await owner.dialog('Network web address');
    await owner.pick('enabled', 'off');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Web address saved.');
    assert.match(await page.locator(card).textContent(), /Account names only · web entry disabled/);
    assert.equal((await entry(`north.${BASE_DOMAIN}`)).status, 421);
  });

  let firstPassword;
  await step('a person with markup in their name gets a one-time password, read once', async () => {
    const page = owner.page;
    await owner.press('#add-person');
    await owner.dialog('Add a person');
    assert.equal(await page.locator('#dialog .suffix').textContent(), `@north.${BASE_DOMAIN}`);
    await owner.type('#dialog input[name=display_name]', MARKUP_PERSON);
    await owner.type('#dialog input[name=alias]', 'ola');
    await owner.press('#dialog-submit');
    await owner.settled('Person added.');
    const secret = page.locator('#secret-value');
    await owner.visible('#secret-dialog');
    assert.equal(await page.locator('#secret-kind').textContent(), 'First-login credentials');
    assert.match(await page.locator('#secret-context').textContent(), new RegExp(PERSON.replaceAll('.', '\\.')));
    assert.equal(await secret.getAttribute('type'), 'password', 'masked until shown');
    await owner.shot('secret-dialog');
    await owner.press('#secret-toggle');
    await waitFor(async () => (await secret.getAttribute('type')) === 'text', 5_000, 'Show did not reveal');
    assert.equal(await page.locator('#secret-toggle').textContent(), 'Hide');
    firstPassword = await secret.inputValue();
    assert.match(firstPassword, /^[A-Za-z0-9_-]{32}$/);
    await owner.closeSecret();
    assert.equal(await secret.getAttribute('type'), 'password');
    assert.ok(!(await page.content()).includes(firstPassword), 'the password is nowhere in the page');
    assert.ok(!JSON.stringify(await owner.storageValues()).includes(firstPassword), 'nor in storage');
    const row = page.locator('#account-list li.row');
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('.row-title').textContent(), MARKUP_PERSON);
    assert.match(await row.textContent(), /First login needed/);
    assert.equal((await endpointLogin(PERSON, firstPassword)).status, 200, 'the password works');
    await owner.shot('people');
  });

  await step('a paused network refuses its sign-ins until it is resumed', async () => {
    const page = owner.page;
    const card = `#network-list li:has-text("north.${BASE_DOMAIN}")`;
    await owner.press(`${card} button:has-text("Network settings")`);
    await owner.dialog('Network settings');
    await owner.pick('status', 'suspended');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Network settings saved.');
    assert.match(await page.locator(card).textContent(), /Paused — sign-ins and delivery stopped/);
    assert.match(await page.locator(card).textContent(), /Web entry paused/);
    assert.equal(await page.locator('#workspace-label').textContent(), 'Varnholt', 'a paused network is not worked in');
    assert.deepEqual(await page.locator('#network-picker option').allTextContents(), ['Varnholt']);
    assert.equal((await endpointLogin(PERSON, firstPassword)).status, 401, 'sign-ins are refused meanwhile');
    await owner.shot('network-paused');

    // The home network cannot be paused at all.
    await owner.press('#network-list li:has-text("home.acme.test") button:has-text("Network settings")');
    await owner.dialog('Network settings');
    assert.equal(await page.locator('#dialog input[name=status][value=suspended]').isDisabled(), true);
    await owner.press('#dialog-cancel');

    await owner.press(`${card} button:has-text("Network settings")`);
    await owner.dialog('Network settings');
    await owner.pick('status', 'active');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Network settings saved.');
    assert.equal(await page.locator(`${card} .state-active`).textContent(), 'Active');
    assert.equal((await endpointLogin(PERSON, firstPassword)).status, 200, 'sign-ins work again');
  });

  await step('a stale view shows the conflict text and overwrites nothing', async () => {
    const page = owner.page;
    const card = `#network-list li:has-text("north.${BASE_DOMAIN}")`;
    await owner.press(`${card} button:has-text("Network settings")`);
    await owner.dialog('Network settings');
    await owner.type('#dialog input[name=display_name]', 'North stale');
    await owner.check('#dialog input[name=confirmed]');

    const second = await owner.tab('owner-tab2');
    people.push(second);
    await second.page.goto(`${origin}/console`);
    await second.settled();
    await second.press(`${card} button:has-text("Network settings")`);
    await second.dialog('Network settings');
    await second.type('#dialog input[name=display_name]', MARKUP_RENAMED);
    await second.check('#dialog input[name=confirmed]');
    await second.press('#dialog-submit');
    await second.settled('Network settings saved.');
    assert.equal(await second.page.locator(`${card} h3`).textContent(), MARKUP_RENAMED);

    await page.bringToFront();
    await owner.press('#dialog-submit');
    await owner.alert(CONFLICT);
    await owner.notice(CONFLICT);
    await owner.shot('stale-conflict');
    await owner.press('#dialog-cancel');
    await owner.press('#refresh');
    await owner.settled();
    assert.equal(await page.locator(`${card} h3`).textContent(), MARKUP_RENAMED, 'the newer change stands');
  });

  await step('a dialog refuses to act once the selected network has moved', async () => {
    const page = owner.page;
    await owner.choose('#network-picker', MARKUP_RENAMED);
    await owner.settled();
    await owner.press('#add-person');
    await owner.dialog('Add a person');
    await owner.type('#dialog input[name=display_name]', 'Late Person');
    await owner.type('#dialog input[name=alias]', 'late');
    // The modal dialog keeps the keyboard from the picker; the selection
    // moves under it the way the picker moves it.
    const home = await page.evaluate(() => {
      const picker = document.getElementById('network-picker');
      const option = [...picker.options].find((item) => item.textContent === 'Varnholt');
      picker.value = option.value;
      picker.dispatchEvent(new Event('change'));
      return option.value;
    });
    await owner.settled();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('varnholt-network')), home);
    await owner.press('#dialog-submit');
    await owner.alert(NETWORK_CHANGED);
    await owner.shot('network-changed');
    await owner.press('#dialog-cancel');
    assert.equal(await page.locator('#account-list li.row').count(), 0, 'nothing was added to the home network');
    await owner.choose('#network-picker', MARKUP_RENAMED);
    await owner.settled();
    assert.deepEqual(await page.locator('#account-list li.row .row-title').allTextContents(), [MARKUP_PERSON],
      'nor to the network the dialog was opened in');
  });

  let invitation;
  await step('an invitation whose address holds markup is shown as text and cancelled', async () => {
    const page = owner.page;
    await owner.press('#invite-admin');
    await owner.dialog('Invite a network admin');
    await owner.type('#dialog input[name=display_name]', 'Mallory');
    await owner.type('#dialog input[name=email]', MARKUP_EMAIL);
    await owner.press('#dialog-submit');
    await owner.settled('Invitation created.');
    await owner.visible('#secret-dialog');
    await owner.closeSecret();
    const row = page.locator('#invitation-list li.row');
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('.muted').first().textContent(), MARKUP_EMAIL);
    await owner.press('#invitation-list button:has-text("Cancel invitation")');
    await owner.dialog('Cancel this invitation?');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Invitation cancelled.');
    assert.equal(await page.locator('#invitation-list li.row').count(), 0);

    await owner.press('#invite-admin');
    await owner.dialog('Invite a network admin');
    await owner.type('#dialog input[name=display_name]', 'Nadia Admin');
    await owner.type('#dialog input[name=email]', 'nadia@north.test');
    await owner.press('#dialog-submit');
    await owner.settled('Invitation created.');
    assert.equal(await page.locator('#secret-kind').textContent(), 'Network admin invitation');
    assert.match(await page.locator('#secret-context').textContent(), /network ID north\b/);
    await owner.press('#secret-toggle');
    invitation = await page.locator('#secret-value').inputValue();
    assert.ok(invitation.length >= 32, 'an invitation code');
    await owner.closeSecret();
  });

  const nadia = await Person.open('nadia');
  cleanups.push(() => nadia.close());
  people.push(nadia);

  await step('the second network admin accepts with a passkey and sees only that network', async () => {
    const page = nadia.page;
    await page.goto(`${origin}/admin`);
    await nadia.chip('Sign in required');
    await nadia.type('#accept-form input[name=token]', invitation);
    await nadia.press('#accept-form button[type=submit]');
    await nadia.visible('#recovery-card');
    await nadia.press('#recovery-done');
    await waitFor(() => new URL(page.url()).pathname === '/console', 15_000, 'not sent to the console');
    await nadia.settled();
    assert.equal(await page.locator('#role-label').textContent(), 'Network admin');
    assert.equal(await page.locator('#workspace-label').textContent(), MARKUP_RENAMED);
    assert.deepEqual(await page.locator('#network-picker option').allTextContents(), [MARKUP_RENAMED]);
    assert.deepEqual(await page.locator('#network-list h3').allTextContents(), [MARKUP_RENAMED]);
    for (const control of ['Create network', 'Network settings', 'Web address', 'Set up account names']) {
      assert.equal(await nadia.visibleButtons(control), 0, `no ${control} for a network admin`);
    }
    assert.equal(await page.locator('#add-person').isVisible(), true);
    await nadia.shot('network-admin');
  });

  let resetPassword;
  await step('a person asks for a reset and the network admin resolves it', async () => {
    const page = nadia.page;
    const asked = await client.request('POST', '/v1/endpoint/password-reset', { username: PERSON });
    assert.equal(asked.status, 202, JSON.stringify(asked.body));
    await nadia.press('#refresh');
    await nadia.settled();
    assert.equal(await page.locator('#status-heading').textContent(), 'A few things need attention');
    assert.equal(await page.locator('#status-detail').textContent(),
      'Someone needs help signing in. Review the password reset requests below.');
    assert.equal(await page.locator('#metric-resets').textContent(), '1');
    assert.equal(await page.locator('#reset-list .row-title').textContent(), MARKUP_PERSON);
    await nadia.shot('reset-request');
    await nadia.press('#reset-list button:has-text("Review reset")');
    await nadia.dialog("Reset this person's password?");
    await nadia.check('#dialog input[name=confirmed]');
    await nadia.press('#dialog-submit');
    await nadia.settled('New password issued.');
    assert.equal(await page.locator('#secret-kind').textContent(), 'New account password');
    await nadia.press('#secret-toggle');
    resetPassword = await page.locator('#secret-value').inputValue();
    assert.match(resetPassword, /^[A-Za-z0-9_-]{32}$/);
    await nadia.closeSecret();
    assert.ok(!(await page.content()).includes(resetPassword));
    assert.equal(await page.locator('#reset-list li.row').count(), 0);
    assert.equal((await endpointLogin(PERSON, resetPassword)).status, 200, 'the new password works');
    assert.equal((await endpointLogin(PERSON, firstPassword)).status, 401, 'the old one does not');
  });

  await step("the person's Mac enrolls; its connection details open, and disabling the person keeps it", async () => {
    const page = nadia.page;
    const bearer = (token) => ({ authorization: `Bearer ${token}` });
    const signedIn = await endpointLogin(PERSON, resetPassword);
    assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
    const changed = await client.request('POST', '/v1/endpoint/password', { password: 'a-long-own-password-1' },
      bearer(signedIn.body.token));
    assert.equal(changed.status, 200, JSON.stringify(changed.body));
    const grant = await client.request('POST', '/v1/endpoint/enrollment-grant', { device_id: DEVICE_ID },
      bearer(changed.body.token));
    assert.equal(grant.status, 201, JSON.stringify(grant.body));
    const claim = await client.request('POST', '/v1/devices/enroll', {
      token: grant.body.token, device_id: DEVICE_ID, display_name: MARKUP_DEVICE, platform: 'macos',
    });
    assert.equal(claim.status, 201, JSON.stringify(claim.body));

    await nadia.press('#refresh');
    await nadia.settled();
    const device = page.locator('#device-list li.row');
    assert.equal(await device.count(), 1);
    assert.equal(await device.locator('.row-title').textContent(), MARKUP_DEVICE);
    assert.match(await page.locator('#account-list li.row').textContent(), /Sign-in ready/);
    const findings = new URL(await device.locator('a').getAttribute('href'), origin);
    assert.equal(findings.searchParams.get('device'), DEVICE_ID);
    assert.equal(findings.searchParams.get('investigate'), '1');
    await nadia.press('#device-list button:has-text("Connection details")');
    await nadia.visible('#device-dialog');
    await waitFor(async () => (await page.locator('#device-body dl').count()) === 1, 20_000, 'no connection details');
    assert.equal(await page.locator('#device-title').textContent(), MARKUP_DEVICE);
    const facts = await page.locator('#device-body dt').allTextContents();
    assert.deepEqual(facts, ['Device ID', 'Recorded state', 'Checked by server', 'Last authenticated check-in',
      'Last activity received', 'Usable device credentials', 'Next credential expiry']);
    assert.equal(await page.locator('#device-body dd').first().textContent(), DEVICE_ID);
    assert.equal(await page.locator('#device-body h4').textContent(), 'What to do next');
    await nadia.shot('connection-details');
    await nadia.press('#device-close');
    await waitFor(async () => !(await page.locator('#device-dialog').isVisible()), 5_000, 'the device view stayed open');

    await nadia.press('#account-list button:has-text("Person settings")');
    await nadia.dialog('Person settings');
    assert.equal(await page.locator('#dialog input[name=display_name]').inputValue(), MARKUP_PERSON);
    await nadia.pick('status', 'disabled');
    await nadia.check('#dialog input[name=confirmed]');
    await nadia.press('#dialog-submit');
    await nadia.settled('Person settings saved.');
    assert.match(await page.locator('#account-list li.row').textContent(), /Sign-in disabled/);
    assert.equal((await endpointLogin(PERSON, 'a-long-own-password-1')).status, 401, 'a disabled person cannot sign in');
    assert.equal(await page.locator('#device-list li.row').count(), 1, 'the Mac stays enrolled');
  });

  await step('as a viewer the same person sees the read-only explanations and no management control', async () => {
    await owner.page.bringToFront();
    await owner.press('#refresh');
    await owner.settled();
    await owner.press('#team-list li:has-text("nadia@north.test") button:has-text("Manage access")');
    await owner.dialog('Team member access');
    await owner.choose('#dialog select[name=role]', 'Viewer');
    await owner.check('#dialog input[name=confirmed]');
    await owner.press('#dialog-submit');
    await owner.settled('Access saved.');
    assert.match(await owner.page.locator('#team-list li:has-text("nadia@north.test")').textContent(), /Viewer/);

    // The change ended Nadia's session: she signs in again with her passkey.
    const page = nadia.page;
    await page.bringToFront();
    await page.reload();
    await nadia.visible('#signed-out');
    await nadia.press('#sign-in-link');
    await nadia.chip('Sign in required');
    await nadia.type('#login-form input[name=tenant_slug]', 'north');
    await nadia.type('#login-form input[name=email]', 'nadia@north.test');
    await nadia.press('#login-form button[type=submit]');
    await waitFor(() => new URL(page.url()).pathname === '/console', 15_000, 'not sent to the console');
    await nadia.settled();
    assert.equal(await page.locator('#role-label').textContent(), 'Network team');
    assert.equal(await page.locator('#people-readonly').isVisible(), true);
    assert.match(await page.locator('#people-readonly').textContent(), /Managed by your network admin/);
    assert.match(await page.locator('#people-readonly').textContent(), /Administration is restricted/);
    assert.equal(await page.locator('#metric-resets').textContent(), 'Admin only');
    for (const control of MANAGEMENT_CONTROLS) {
      assert.equal(await nadia.visibleButtons(control), 0, `no ${control} for a viewer`);
    }
    await nadia.shot('viewer');
  });

  await step('sign-out removes the stored network and returns to /admin', async () => {
    const page = owner.page;
    await page.bringToFront();
    assert.deepEqual((await owner.storage()).session, ['varnholt-network']);
    await owner.press('#sign-out');
    await waitFor(() => new URL(page.url()).pathname === '/admin', 10_000, 'not sent to /admin');
    await owner.chip('Sign in required');
    assert.deepEqual(await owner.storage(), { session: [], local: [] });
    await page.goto(`${origin}/console`);
    await owner.visible('#signed-out');
  });

  await step('markup ran nowhere; no CSP violation or script error in the whole journey', async () => {
    for (const person of people) {
      assert.equal(await person.page.evaluate(() => window.__xss), undefined, `${person.name}: markup ran`);
      assert.equal(await person.page.locator('img, b, i, script:not([nonce])').count(), 0, `${person.name}: markup was built`);
      assert.deepEqual(person.problems, [], `${person.name}: console problems`);
      assert.deepEqual(await person.page.evaluate(() => window.__cspViolations || []), [], `${person.name}: CSP`);
    }
  });
}

// One person: a Chromium of their own with a fresh profile, a virtual
// platform authenticator, the page's own CSP in force, and a record of
// every script error and CSP report. `tab()` opens a second page in the
// same browser (same cookies, its own session storage).
class Person {
  static async open(name) {
    const profile = fs.mkdtempSync(path.join(work, `profile-${name}-`));
    const { context, page } = await openPasskeyBrowser(chromium, profile, {
      viewport: { width: 1440, height: 1000 },
    });
    await Person.watch(page);
    return new Person(name, context, page);
  }

  static async watch(page) {
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
  }

  constructor(name, context, page) {
    this.name = name;
    this.context = context;
    this.page = page;
    this.problems = [];
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      const text = message.text();
      // Refused requests (401 signed out, 409 conflicts) are logged by
      // Chromium itself.
      if (message.type() === 'error' && !text.startsWith('Failed to load resource')) {
        this.problems.push(`console: ${text}`);
      }
      if (/Content Security Policy/i.test(text)) this.problems.push(`csp: ${text}`);
    });
  }

  async tab(name) {
    const page = await this.context.newPage();
    await Person.watch(page);
    return new Person(name, this.context, page);
  }

  async visible(selector) {
    await this.page.locator(selector).first().waitFor({ state: 'visible', timeout: 20_000 });
  }

  async chip(text) {
    await waitFor(async () => (await this.page.locator('#connection').textContent().catch(() => '')) === text, 20_000,
      async () => `${this.name}: the connection chip never read ${text}`);
  }

  async notice(text) {
    await waitFor(async () => (await this.page.locator('#notice').textContent()) === text, 20_000,
      async () => `${this.name}: no notice "${text}" (it reads "${await this.page.locator('#notice').textContent()}")`);
  }

  // The console has finished its action: the workspace is shown and the
  // controls are back (Refresh is disabled only while an action runs).
  async settled(text) {
    await waitFor(async () => {
      const page = this.page;
      if (text !== undefined && (await page.locator('#notice').textContent()) !== text) return false;
      return (await page.locator('#workspace').isVisible()) && !(await page.locator('#refresh').isDisabled());
    }, 20_000, async () => `${this.name}: the console did not settle${text ? ` on "${text}"` : ''} (notice "${await this.page.locator('#notice').textContent()}")`);
  }

  // Done closes the one-time secret dialog, which forgets the secret.
  async closeSecret() {
    await this.press('#secret-close');
    await waitFor(async () => !(await this.page.locator('#secret-dialog').isVisible()), 5_000,
      `${this.name}: the secret dialog stayed open`);
    assert.equal(await this.page.locator('#secret-value').inputValue(), '', 'the dialog forgot the secret');
  }

  async dialog(title) {
    await this.visible('#dialog');
    assert.equal(await this.page.locator('#dialog-title').textContent(), title);
  }

  async alert(text) {
    await waitFor(async () => (await this.page.locator('#dialog-alert').textContent()) === text
      && !(await this.page.locator('#refresh').isDisabled()), 20_000,
    async () => `${this.name}: no dialog alert "${text}" (it reads "${await this.page.locator('#dialog-alert').textContent()}")`);
  }

  // Tab until the element has focus: proof that the keyboard reaches it.
  async focus(selector) {
    const target = this.page.locator(selector).first();
    await target.waitFor({ state: 'visible', timeout: 15_000 });
    await waitFor(async () => !(await target.isDisabled()), 15_000, `${this.name}: ${selector} stays disabled`);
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

  async check(selector) {
    await this.focus(selector);
    await this.page.keyboard.press('Space');
    assert.equal(await this.page.locator(selector).first().isChecked(), true, `${selector} is ticked`);
  }

  async type(selector, text) {
    await this.focus(selector);
    await this.page.keyboard.press('Control+A');
    await this.page.keyboard.press('Delete');
    await this.page.keyboard.type(text);
  }

  // A radio group driven with the arrow keys to the choice of that value:
  // Tab reaches only the checked choice of a group.
  async pick(name, value) {
    await this.focus(`#dialog input[name=${name}]:checked`);
    for (let presses = 0; presses < 4; presses += 1) {
      if (await this.page.locator(`#dialog input[name=${name}][value=${value}]`).isChecked()) return;
      await this.page.keyboard.press('ArrowDown');
    }
    assert.fail(`${this.name}: ${name} never reached ${value}`);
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
    assert.ok(Math.abs(wanted - current) <= 1 || selector !== '#network-picker',
      'the picker acts on every step; choose a neighbouring network');
    for (let i = current; i < wanted; i += 1) await this.page.keyboard.press('ArrowDown');
    for (let i = current; i > wanted; i -= 1) await this.page.keyboard.press('ArrowUp');
    assert.equal(await select.evaluate((node) => node.options[node.selectedIndex].textContent), label);
  }

  async visibleButtons(text) {
    const buttons = this.page.locator('button', { hasText: text });
    let visible = 0;
    for (let i = 0; i < await buttons.count(); i += 1) {
      if (await buttons.nth(i).isVisible()) visible += 1;
    }
    return visible;
  }

  async storage() {
    return this.page.evaluate(() => ({
      session: Object.keys(sessionStorage), local: Object.keys(localStorage),
    }));
  }

  async storageValues() {
    return this.page.evaluate(() => ({ session: { ...sessionStorage }, local: { ...localStorage } }));
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(artifacts, `console-${this.name}-${name}.png`), fullPage: true });
  }

  async close() {
    if (this.context) await this.context.close();
  }
}

await run(main, { summary: ` (screenshots in ${artifacts})` });
