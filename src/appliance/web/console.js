// The network console. Every server value reaches the document through
// textContent or a form control's value, never as markup, and becomes part
// of a URL only through encodeURIComponent or URLSearchParams. Browser
// storage holds the selected network id and nothing else; one-time secrets
// live in the secret dialog's field until it closes.

const NETWORK_STORAGE_KEY = 'varnholt-network';
const REQUEST_TIMEOUT_MS = 20000;
const DEVICE_LIST_LIMIT = 200;
const GENERIC_FAILURE = 'Could not load this view. Please try again.';
const NETWORK_CHANGED = 'The selected network changed. Close this dialog and try again.';
const DEVICE_NETWORK_CHANGED = 'The selected network changed. Close this view and reopen the device.';
const DEVICE_UNAVAILABLE = 'Current evidence is unavailable. Close this view, refresh the network, and try again.';
const ROLE_NAMES = { admin: 'Network admin', responder: 'Responder', analyst: 'Analyst', viewer: 'Viewer' };
const SLUG_PATTERN = '[a-z0-9]+(-[a-z0-9]+)*';
const ALIAS_PATTERN = '[a-z0-9][a-z0-9._\\-]{0,63}';

const state = {
  me: null,
  csrf: '',
  listing: null,
  network: '',
  entryHint: null,
  busy: false,
  // The dialog being edited and the network that was selected when it
  // opened: a submit after the selection moved must not act in the new one.
  edit: null,
  deviceView: null,
  summary: null,
  devices: [],
  accounts: [],
  resets: [],
  members: [],
  invitations: [],
};

const $ = (id) => document.getElementById(id);

// An element with text only: children are nodes or strings (text nodes).
function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

class ConsoleError extends Error {}

// ---- Formatting ----

const LOCAL_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function localTime(text) {
  if (text === null || text === undefined || text === '') return 'Not recorded';
  const time = Date.parse(text);
  if (Number.isNaN(time)) return 'Time unavailable';
  return LOCAL_TIME.format(time);
}

function count(value, one, many) {
  const number = Number(value) || 0;
  return `${number} ${number === 1 ? one : many}`;
}

// ---- Requests ----

async function api(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const headers = {
    accept: 'application/json',
    'content-type': 'application/json',
    'x-network-id': state.network,
  };
  if (state.csrf) headers['x-csrf-token'] = state.csrf;
  let answer;
  try {
    answer = await fetch(path, {
      method,
      headers,
      credentials: 'same-origin',
      cache: 'no-store',
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    });
  } catch {
    throw new ConsoleError(GENERIC_FAILURE);
  } finally {
    clearTimeout(timer);
  }
  let parsed = null;
  try {
    const text = await answer.text();
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (answer.status < 200 || answer.status > 299) {
    const message = parsed && typeof parsed.error === 'string' && parsed.error ? parsed.error : GENERIC_FAILURE;
    const failure = new ConsoleError(message);
    failure.status = answer.status;
    throw failure;
  }
  return parsed;
}

// ---- Notices and the action runner ----

function notice(text) {
  $('notice').textContent = text || '';
}

function openDialog() {
  return document.querySelector('dialog[open]');
}

function report(error) {
  if (error && error.status === 401) {
    showSignedOut();
    return;
  }
  const message = error instanceof ConsoleError && error.message ? error.message : GENERIC_FAILURE;
  notice(message);
  const dialog = openDialog();
  const alert = dialog && dialog.querySelector('[role="alert"]');
  if (alert) {
    alert.textContent = message;
    alert.hidden = false;
  }
}

function focusInside(dialog) {
  const target = dialog.querySelector('input:not([disabled]):not([type="hidden"]), select:not([disabled]), button:not([disabled])');
  if (target) target.focus();
}

// Every button and picker change goes through here: a second action while
// one runs is ignored (a double press acts once), and every control is
// disabled meanwhile so the page cannot be driven into a half-finished
// state. Returns whether the action ran to its end.
async function runAction(work) {
  if (state.busy) return false;
  state.busy = true;
  const focused = document.activeElement;
  const held = [];
  for (const control of document.querySelectorAll('button, select')) {
    if (!control.disabled) {
      control.disabled = true;
      held.push(control);
    }
  }
  let completed = false;
  try {
    await work();
    completed = true;
  } catch (error) {
    report(error);
  } finally {
    for (const control of held) control.disabled = false;
    state.busy = false;
    // Disabling moved the focus away; give it back where the person was,
    // or into a dialog the action opened.
    const dialog = openDialog();
    const active = document.activeElement;
    if (dialog && (active === dialog || !dialog.contains(active))) {
      if (focused && dialog.contains(focused) && !focused.disabled) focused.focus();
      else focusInside(dialog);
    } else if (!dialog && focused && focused.isConnected && !focused.disabled
      && focused.getClientRects().length && !focused.contains(active)) {
      focused.focus();
    }
  }
  return completed;
}

function onPress(button, work) {
  button.addEventListener('click', () => runAction(work));
}

// ---- Selection and links ----

function selectNetwork(id) {
  state.network = id || '';
  try {
    if (state.network) sessionStorage.setItem(NETWORK_STORAGE_KEY, state.network);
  } catch {
    // Storage may be unavailable; the selection still holds for this page.
  }
}

function storedNetwork() {
  try {
    return sessionStorage.getItem(NETWORK_STORAGE_KEY) || '';
  } catch {
    return '';
  }
}

function investigationHref(fragment, deviceId) {
  const query = new URLSearchParams({ investigate: '1', network: state.network });
  if (deviceId) query.set('device', deviceId);
  return `/admin?${query.toString()}#${fragment}`;
}

function rewriteInvestigationLinks() {
  for (const link of document.querySelectorAll('a[data-investigate]')) {
    link.href = investigationHref(link.dataset.investigate, link.dataset.device || '');
  }
}

const networks = () => (state.listing && Array.isArray(state.listing.networks) ? state.listing.networks : []);
const activeNetworks = () => networks().filter((row) => row.status === 'active');
const selectedRow = () => networks().find((row) => row.tenant_id === state.network) || null;
const isOwner = () => Boolean(state.listing && state.listing.is_platform_owner);
const canManage = () => isOwner() || (state.me && state.me.role === 'admin');

// ---- Signed out ----

function showSignedOut() {
  $('workspace').hidden = true;
  $('nav').hidden = true;
  $('role-label').hidden = true;
  $('picker-label').hidden = true;
  $('refresh').hidden = true;
  $('sign-out').hidden = true;
  $('updated').hidden = true;
  $('workspace-label').textContent = '';
  $('signed-out').hidden = false;
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
}

// ---- Loading ----

function renderChrome() {
  const owner = isOwner();
  $('signed-out').hidden = true;
  $('nav').hidden = false;
  $('refresh').hidden = false;
  $('sign-out').hidden = false;
  $('role-label').hidden = false;
  $('role-label').textContent = owner ? 'Platform owner' : (state.me.role === 'admin' ? 'Network admin' : 'Network team');
  const picker = $('network-picker');
  picker.replaceChildren(...activeNetworks().map((row) => el('option', {
    text: row.display_name, attrs: { value: row.tenant_id },
  })));
  picker.value = state.network;
  $('picker-label').hidden = false;
  const row = selectedRow();
  $('workspace-label').textContent = row ? row.display_name : 'Your network';
}

async function load() {
  const started = performance.now();
  $('workspace').hidden = true;
  state.listing = await api('GET', '/v1/networks');
  const isActive = (id) => activeNetworks().some((row) => row.tenant_id === id);
  if (state.entryHint !== null) {
    const hint = state.entryHint;
    state.entryHint = null;
    history.replaceState(null, '', '/console');
    if (!isActive(hint)) {
      selectNetwork(state.me.tenant_id);
      renderChrome();
      rewriteInvestigationLinks();
      notice('This network link is not available to your account. Select Refresh to return to your own network.');
      return;
    }
    selectNetwork(hint);
  }
  if (!isActive(state.network)) selectNetwork(state.me.tenant_id);
  rewriteInvestigationLinks();
  renderChrome();

  const manager = canManage();
  const row = selectedRow();
  $('create-network').hidden = !isOwner();
  $('people-readonly').hidden = manager;
  $('people-manage').hidden = !manager;
  $('invite-admin').hidden = !manager;
  $('add-person').hidden = !(manager && row && row.login_domain);

  const none = Promise.resolve(null);
  const [summary, devices, accounts, resets, team] = await Promise.all([
    api('GET', '/v1/dashboard/summary'),
    api('GET', '/v1/dashboard/devices'),
    manager ? api('GET', '/v1/network/accounts') : none,
    manager ? api('GET', '/v1/network/password-resets') : none,
    manager ? api('GET', '/v1/network/team') : none,
  ]);
  state.summary = summary || {};
  state.devices = (devices && Array.isArray(devices.devices)) ? devices.devices : [];
  state.accounts = (accounts && Array.isArray(accounts.accounts)) ? accounts.accounts : [];
  state.resets = (resets && Array.isArray(resets.requests)) ? resets.requests : [];
  state.members = (team && Array.isArray(team.members)) ? team.members : [];
  state.invitations = (team && Array.isArray(team.invitations)) ? team.invitations : [];

  renderNamespaceNote(manager, row);
  renderOverview(manager, row);
  renderNetworks();
  if (manager) {
    renderAccounts();
    renderTeam();
    renderInvitations();
    renderResets();
  }
  renderDevices();
  const updated = $('updated');
  updated.textContent = `Updated ${LOCAL_TIME.format(Date.now())}`;
  updated.hidden = false;
  $('workspace').hidden = false;
  // Read by the console benchmark: one entry per completed load.
  performance.measure('varnholt-console-load', { start: started, end: performance.now() });
}

function renderNamespaceNote(manager, row) {
  const note = $('namespace-note');
  if (!manager || !row || row.login_domain) {
    note.hidden = true;
    return;
  }
  note.hidden = false;
  if (isOwner()) {
    note.textContent = 'People get account names under this network\'s namespace. Choose "Set up account names" on this network\'s card before adding people.';
  } else if (!state.members.some((member) => member.is_platform_owner)) {
    note.textContent = 'This appliance has no platform owner yet. An operator designates one locally on the appliance; the owner can then set up account names for this network.';
  } else {
    note.textContent = 'This network has no account names yet. Ask the platform owner to set them up before people can be added.';
  }
}

const needsAttention = (device) => device.status === 'active'
  && (device.freshness !== 'fresh' || !(Number(device.active_credentials) > 0));

function renderOverview(manager, row) {
  const summary = state.summary;
  $('metric-devices').textContent = String(summary.active_devices ?? 0);
  $('metric-cases').textContent = String(summary.open_cases ?? 0);
  $('metric-resets').textContent = manager ? String(state.resets.length) : 'Admin only';

  const attention = 'A few things need attention';
  const limited = state.devices.length === DEVICE_LIST_LIMIT;
  let heading;
  let detail;
  let highlight = true;
  if (summary.dead_jobs > 0) {
    heading = attention;
    detail = 'Some activity could not be checked. Open the investigation tools to review processing failures.';
  } else if (summary.critical_open > 0) {
    heading = attention;
    detail = 'High-priority findings need review. Open Investigations to see the evidence and decide what happens next.';
  } else if (state.devices.some(needsAttention)) {
    heading = attention;
    detail = 'Some listed devices need a connection or credential check. Open their connection details below for specific next steps.';
  } else if (manager && state.resets.length > 0) {
    heading = attention;
    detail = 'Someone needs help signing in. Review the password reset requests below.';
  } else {
    highlight = false;
    if (state.devices.length === 0 && row && !row.login_domain) {
      heading = 'Set up account names for your people';
      detail = isOwner()
        ? 'Choose "Set up account names" on this network\'s card. People can then be added and connect their Macs.'
        : 'Ask the platform owner to set up account names for this network. People can then be added and connect their Macs.';
    } else if (!(summary.active_devices > 0)) {
      heading = 'Connect a Mac to start reporting';
      detail = 'Add a person below, share their initial credentials, then connect their Mac. Review any enrolling or revoked records before starting over.';
    } else if (summary.pending_jobs > 0) {
      heading = 'Your active devices recently checked in';
      detail = 'Recent activity is still being checked. The connection is working; findings may appear after processing.';
    } else if (limited) {
      heading = 'Review the listed devices';
      detail = 'Only a bounded list is shown. Do not treat this page as an all-clear for the whole fleet.';
    } else {
      heading = 'Your active devices recently checked in';
      detail = 'No connection problem is indicated by this snapshot. Review open investigations separately; reporting does not prove a device is threat-free.';
    }
  }
  $('status-heading').textContent = heading;
  $('status-detail').textContent = detail;
  $('status-card').classList.toggle('highlight', highlight);
}

const ROUTING_LABELS = {
  entry_enabled: 'Web entry enabled · DNS/HTTPS not verified',
  namespace_only: 'Account names only · web entry disabled',
  paused: 'Web entry paused',
  unavailable: 'Web entry unavailable',
};

function button(text, work, { primary = false, disabled = false, attrs = {} } = {}) {
  const node = el('button', {
    className: primary ? 'button button-primary' : 'button', text, attrs: { type: 'button', ...attrs },
  });
  node.disabled = disabled;
  onPress(node, work);
  return node;
}

function renderNetworks() {
  const owner = isOwner();
  const list = $('network-list');
  list.replaceChildren();
  for (const row of networks()) {
    const active = row.status === 'active';
    const current = row.tenant_id === state.network;
    const actions = [];
    if (current) {
      actions.push(button('Current network', async () => {}, { disabled: true, attrs: { 'aria-current': 'true' } }));
    } else {
      actions.push(button('Open network', () => openNetwork(row.tenant_id), { disabled: !active }));
    }
    if (owner) {
      actions.push(button('Network settings', async () => networkSettingsDialog(row)));
      if (row.login_domain) actions.push(button('Web address', async () => webAddressDialog(row)));
      if (active && !row.login_domain) {
        actions.push(button('Set up account names', async () => namespaceDialog(row), {
          disabled: !(state.listing && state.listing.base_domain),
        }));
      }
    }
    list.append(el('li', { className: current ? 'card network-card current' : 'card network-card' }, [
      el('h3', { text: row.display_name }),
      el('p', { className: active ? 'state-active' : 'state-paused', text: active ? 'Active' : 'Paused — sign-ins and delivery stopped' }),
      el('p', { className: 'muted', text: `${count(row.devices, 'device', 'devices')} · ${count(row.people, 'person', 'people')} · ${count(row.reset_requests, 'reset request', 'reset requests')}` }),
      el('p', { className: 'domain', text: row.login_domain || 'Existing network · no account namespace' }),
      el('p', { className: 'muted', text: ROUTING_LABELS[row.routing_status] || 'Web entry unavailable' }),
      el('div', { className: 'button-row' }, actions),
    ]));
  }
}

async function openNetwork(id) {
  selectNetwork(id);
  notice('');
  await load();
}

function badge(text, kind = '') {
  return el('span', { className: `badge ${kind}`.trim(), text });
}

function emptyRow(list, text) {
  list.append(el('li', { className: 'empty', text }));
}

function renderAccounts() {
  const list = $('account-list');
  list.replaceChildren();
  if (!state.accounts.length) emptyRow(list, 'Nobody has an account in this network yet.');
  for (const account of state.accounts) {
    let status;
    if (account.status !== 'active') status = badge('Sign-in disabled', 'badge-off');
    else if (account.setup_completed_at) status = badge('Sign-in ready', 'badge-good');
    else status = badge('First login needed', 'badge-warn');
    list.append(el('li', { className: 'row' }, [
      el('div', { className: 'row-main' }, [
        el('span', { className: 'row-title', text: account.display_name }),
        el('span', { className: 'muted', text: account.username }),
      ]),
      status,
      button('Person settings', async () => personDialog(account)),
    ]));
  }
}

function renderTeam() {
  const list = $('team-list');
  list.replaceChildren();
  if (!state.members.length) emptyRow(list, 'No team members are listed.');
  for (const member of state.members) {
    const badges = member.is_platform_owner
      ? [badge('Platform owner', 'badge-good')]
      : [badge(ROLE_NAMES[member.role] || member.role), badge(member.status === 'active' ? 'Enabled' : 'Disabled', member.status === 'active' ? 'badge-good' : 'badge-off')];
    const self = state.me && member.user_id === state.me.user_id;
    list.append(el('li', { className: 'row' }, [
      el('div', { className: 'row-main' }, [
        el('span', { className: 'row-title', text: member.display_name }),
        el('span', { className: 'muted', text: member.email }),
      ]),
      el('span', { className: 'badges' }, badges),
      (member.is_platform_owner || self) ? null : button('Manage access', async () => memberDialog(member)),
    ]));
  }
}

function renderInvitations() {
  const list = $('invitation-list');
  list.replaceChildren();
  if (!state.invitations.length) emptyRow(list, 'No invitation is waiting.');
  for (const invite of state.invitations) {
    list.append(el('li', { className: 'row' }, [
      el('div', { className: 'row-main' }, [
        el('span', { className: 'row-title', text: invite.display_name }),
        el('span', { className: 'muted', text: invite.email }),
        el('span', { className: 'muted', text: `${ROLE_NAMES[invite.role] || invite.role} · expires ${localTime(invite.expires_at)}` }),
      ]),
      button('Cancel invitation', async () => cancelInviteDialog(invite)),
    ]));
  }
}

function renderResets() {
  const list = $('reset-list');
  list.replaceChildren();
  if (!state.resets.length) emptyRow(list, 'No one is waiting for a password reset.');
  for (const request of state.resets) {
    list.append(el('li', { className: 'row' }, [
      el('div', { className: 'row-main' }, [
        el('span', { className: 'row-title', text: request.display_name }),
        el('span', { className: 'muted', text: request.username }),
        el('span', { className: 'muted', text: `Requested ${localTime(request.requested_at)}` }),
      ]),
      button('Review reset', async () => resetDialog(request), { primary: true }),
    ]));
  }
}

function renderDevices() {
  $('device-caption').textContent = state.devices.length === DEVICE_LIST_LIMIT
    ? 'Showing up to 200 device records. This view is not a complete fleet health assessment.'
    : 'Includes active, enrolling, and revoked records. Open a device for the evidence and next steps.';
  const list = $('device-list');
  list.replaceChildren();
  if (!state.devices.length) emptyRow(list, 'No device has connected to this network yet.');
  for (const device of state.devices) {
    const guidance = device.guidance || {};
    list.append(el('li', { className: 'row' }, [
      el('div', { className: 'row-main' }, [
        el('span', { className: 'row-title', text: device.display_name }),
        el('span', { className: 'muted', text: device.device_id }),
        el('span', { className: 'muted', text: `Last check-in ${localTime(device.last_seen_at)}` }),
      ]),
      badge(guidance.title || 'No guidance recorded', needsAttention(device) ? 'badge-warn' : ''),
      button('Connection details', () => deviceDialog(device)),
      el('a', { text: 'Review findings', attrs: { href: investigationHref('cases', device.device_id) } }),
    ]));
  }
}

// ---- Form dialogs ----

function input(name, { value = '', type = 'text', required = true, minlength, maxlength, pattern, placeholder, inputmode } = {}) {
  const node = el('input', { attrs: { name, type, autocomplete: 'off', spellcheck: 'false' } });
  node.value = value;
  node.required = required;
  if (minlength) node.minLength = minlength;
  if (maxlength) node.maxLength = maxlength;
  if (pattern) node.pattern = pattern;
  if (placeholder) node.placeholder = placeholder;
  if (inputmode) node.inputMode = inputmode;
  return node;
}

function field(text, control, after) {
  return el('label', { className: 'field' }, [text, control, after || null]);
}

function choices(legend, name, options, checked) {
  return el('fieldset', { className: 'choices' }, [
    el('legend', { text: legend }),
    ...options.map((option) => {
      const radio = el('input', { attrs: { type: 'radio', name, value: option.value } });
      radio.checked = option.value === checked;
      radio.disabled = Boolean(option.disabled);
      return el('label', { className: 'choice' }, [radio, option.label]);
    }),
  ]);
}

function notes(lines) {
  return el('ul', { className: 'notes' }, lines.map((line) => el('li', { text: line })));
}

function confirmation(text) {
  const box = el('input', { attrs: { type: 'checkbox', name: 'confirmed' } });
  box.required = true;
  return el('label', { className: 'choice confirm' }, [box, text]);
}

function facts(pairs) {
  const list = el('dl', { className: 'facts' });
  for (const [name, value] of pairs) list.append(el('dt', { text: name }), el('dd', { text: value }));
  return list;
}

// Opens the form dialog. `send(form)` runs on submit, after the check that
// the selection has not moved since the dialog opened.
function showForm({ title, submit, body, send }) {
  const dialog = $('dialog');
  $('dialog-title').textContent = title;
  $('dialog-submit').textContent = submit;
  $('dialog-alert').textContent = '';
  $('dialog-alert').hidden = true;
  $('dialog-body').replaceChildren(...body);
  state.edit = { network: state.network, send };
  dialog.showModal();
}

function closeForm() {
  const dialog = $('dialog');
  if (dialog.open) dialog.close();
}

function submitForm(event) {
  event.preventDefault();
  const edit = state.edit;
  if (!edit) return;
  runAction(async () => {
    if (edit.network !== state.network) throw new ConsoleError(NETWORK_CHANGED);
    $('dialog-alert').hidden = true;
    await edit.send($('dialog-form').elements);
  });
}

const formText = (elements, name) => String(elements[name].value);
const checkedValue = (elements, name) => {
  const checked = [...elements].find((node) => node.name === name && node.checked);
  return checked ? checked.value : '';
};

function createNetworkDialog() {
  const base = state.listing && state.listing.base_domain;
  const slug = input('slug', { minlength: 3, maxlength: 48, pattern: SLUG_PATTERN, placeholder: 'your-network' });
  const preview = el('p', { className: 'preview' });
  const update = () => {
    preview.textContent = base
      ? `Accounts look like your-name@${slug.value.trim() || 'network'}.${base}. No mailbox is required.`
      : 'Set VARNHOLT_NETWORK_BASE_DOMAIN on the appliance before creating networks.';
  };
  slug.addEventListener('input', update);
  update();
  showForm({
    title: 'Create network',
    submit: 'Create network',
    body: [
      field('Network name', input('display_name', { maxlength: 120 })),
      field('Account subdomain', slug, el('span', { className: 'hint', text: '3 to 48 lowercase letters or digits, groups joined by hyphens.' })),
      preview,
    ],
    send: async (form) => {
      const created = await api('POST', '/v1/networks', {
        display_name: formText(form, 'display_name'), slug: formText(form, 'slug').trim(),
      });
      closeForm();
      selectNetwork(created.tenant_id);
      notice('Network created.');
      await load();
    },
  });
}

function addPersonDialog() {
  const row = selectedRow();
  showForm({
    title: 'Add a person',
    submit: 'Add person',
    body: [
      field('Full name', input('display_name', { maxlength: 120 })),
      field('Account name', input('alias', { maxlength: 64, pattern: ALIAS_PATTERN, placeholder: 'jane.doe' }),
        el('span', { className: 'suffix', text: `@${row && row.login_domain ? row.login_domain : ''}` })),
      el('p', { className: 'hint', text: 'Start with a lowercase letter or digit; then lowercase letters, digits, ".", "_" or "-".' }),
    ],
    send: async (form) => {
      const name = formText(form, 'display_name').trim();
      const created = await api('POST', '/v1/network/accounts', {
        display_name: formText(form, 'display_name'), alias: formText(form, 'alias').trim(),
      });
      closeForm();
      showSecret('First-login credentials', [
        el('p', { text: `Give these to ${name} directly. They choose their own password at first sign-in.` }),
        facts([['Account name', created.username], ['Initial password expires', localTime(created.expires_at)]]),
      ], created.initial_password);
      notice('Person added.');
      await load();
    },
  });
}

function inviteAdminDialog() {
  const row = selectedRow();
  showForm({
    title: 'Invite a network admin',
    submit: 'Create invitation',
    body: [
      field('Full name', input('display_name', { maxlength: 120 })),
      // The appliance decides which addresses it accepts; the browser's own
      // e-mail check is stricter than that and would refuse some of them.
      field('Account address', input('email', { minlength: 3, maxlength: 320, placeholder: 'name@example.com', inputmode: 'email' })),
      el('p', { className: 'hint', text: 'The invitation works once, for one hour, and gives the Network admin role in this network only.' }),
    ],
    send: async (form) => {
      const email = formText(form, 'email').trim();
      const name = formText(form, 'display_name').trim();
      const invite = await api('POST', '/v1/team/invites', {
        display_name: formText(form, 'display_name'), email, role: 'admin', expires_in_minutes: 60,
      });
      closeForm();
      const origin = (state.listing && state.listing.canonical_origin) || location.origin;
      showSecret('Network admin invitation', [
        el('p', { text: `For ${name} (${email}).` }),
        el('p', { text: `Open ${origin}/admin, choose "Accept a team invitation" and enter this invitation code within one hour.` }),
        el('p', { text: `For later sign-ins, use the network ID ${row ? row.slug : ''} with the same address.` }),
      ], invite.token);
      notice('Invitation created.');
      await load();
    },
  });
}

function resetDialog(request) {
  showForm({
    title: "Reset this person's password?",
    submit: 'Issue new password',
    body: [
      facts([['Person', request.display_name], ['Account name', request.username], ['Requested', localTime(request.requested_at)]]),
      notes(['Existing sessions end.', 'A person past first login is not forced to change the new password.']),
      confirmation("I verified this person's identity outside this request."),
    ],
    send: async () => {
      const reset = await api('POST', `/v1/network/password-resets/${encodeURIComponent(request.request_id)}/resolve`, {
        identity_verified: true,
      });
      closeForm();
      showSecret('New account password', [
        facts([['Account name', reset.username]]),
        el('p', { text: reset.must_change_password
          ? 'They must choose their own password at their first sign-in.'
          : 'They keep this password; no change is forced.' }),
      ], reset.password);
      notice('New password issued.');
      await load();
    },
  });
}

function networkSettingsDialog(row) {
  const revision = row.revision;
  showForm({
    title: 'Network settings',
    submit: 'Save network settings',
    body: [
      field('Network name', input('display_name', { value: row.display_name, maxlength: 120 })),
      choices('Network state', 'status', [
        { value: 'active', label: 'Active' },
        { value: 'suspended', label: 'Paused', disabled: Boolean(row.is_owner_home) },
      ], row.status === 'active' ? 'active' : 'suspended'),
      notes([
        "Pausing ends the network's sessions and cancels its invitations, enrollment grants and undelivered approvals.",
        'Records and device credentials stay in place.',
        ...(row.is_owner_home ? ["Your home network can't be paused."] : []),
      ]),
      confirmation('I understand the effect of this network change.'),
    ],
    send: async (form) => {
      await api('POST', `/v1/networks/${encodeURIComponent(row.tenant_id)}/configure`, {
        display_name: formText(form, 'display_name'), status: checkedValue(form, 'status'), revision, confirmed: true,
      });
      closeForm();
      notice('Network settings saved.');
      await load();
    },
  });
}

function namespaceDialog(row) {
  const base = (state.listing && state.listing.base_domain) || '';
  const slug = input('slug', { minlength: 3, maxlength: 48, pattern: SLUG_PATTERN, placeholder: 'your-network' });
  const preview = el('p', { className: 'preview' });
  const update = () => {
    preview.textContent = `Names look like person@${slug.value.trim() || 'subdomain'}.${base}`;
  };
  slug.addEventListener('input', update);
  update();
  showForm({
    title: 'Set up account names',
    submit: 'Set up account names',
    body: [
      facts([['Network', row.display_name]]),
      field('Account subdomain', slug),
      preview,
      notes(['No mailboxes or DNS records are created.', 'The account names cannot be changed later.']),
      confirmation('I want this permanent account namespace.'),
    ],
    send: async (form) => {
      await api('POST', `/v1/networks/${encodeURIComponent(row.tenant_id)}/namespace`, {
        slug: formText(form, 'slug').trim(), revision: row.revision, confirmed: true,
      });
      closeForm();
      notice('Account names set up.');
      await load();
    },
  });
}

function webAddressDialog(row) {
  let signInHost = '';
  try {
    signInHost = new URL(state.listing.canonical_origin).host;
  } catch {
    signInHost = location.host;
  }
  const available = Boolean(row.entry_url);
  showForm({
    title: 'Network web address',
    submit: 'Save web address',
    body: [
      facts([
        ['Network', row.display_name],
        ['Entry address', row.entry_url || 'Unavailable under the current base domain'],
        ['Trusted sign-in host', signInHost],
      ]),
      choices('Web entry', 'enabled', [
        { value: 'on', label: 'Enabled', disabled: row.status !== 'active' || !available },
        { value: 'off', label: 'Disabled' },
      ], row.entry_enabled ? 'on' : 'off'),
      notes([
        'The entry address only sends browsers to this console; people still sign in here.',
        'Publishing DNS and HTTPS for the entry address is up to you.',
      ]),
      confirmation('I understand this does not publish DNS or verify HTTPS.'),
    ],
    send: async (form) => {
      await api('POST', `/v1/networks/${encodeURIComponent(row.tenant_id)}/routing`, {
        enabled: checkedValue(form, 'enabled') === 'on', revision: row.revision, confirmed: true,
      });
      closeForm();
      notice('Web address saved.');
      await load();
    },
  });
}

function personDialog(account) {
  showForm({
    title: 'Person settings',
    submit: 'Save person settings',
    body: [
      facts([['Account name', account.username]]),
      field('Full name', input('display_name', { value: account.display_name, maxlength: 120 })),
      choices('Sign-in', 'status', [
        { value: 'active', label: 'Active' }, { value: 'disabled', label: 'Disabled' },
      ], account.status === 'active' ? 'active' : 'disabled'),
      notes([
        'Disabling ends sessions, cancels enrollment grants and closes reset requests.',
        'Enrolled Macs keep reporting.',
      ]),
      confirmation('I understand this changes account access, not device reporting.'),
    ],
    send: async (form) => {
      await api('POST', `/v1/network/accounts/${encodeURIComponent(account.account_id)}/configure`, {
        display_name: formText(form, 'display_name'), status: checkedValue(form, 'status'),
        revision: account.revision, confirmed: true,
      });
      closeForm();
      notice('Person settings saved.');
      await load();
    },
  });
}

function memberDialog(member) {
  const role = el('select', { attrs: { name: 'role' } }, Object.entries(ROLE_NAMES).map(([value, text]) => el('option', { text, attrs: { value } })));
  role.value = member.role;
  // What the dialog showed: the server refuses the change if the member
  // moved on meanwhile.
  const expected = { role: member.role, status: member.status, revision: member.revision };
  showForm({
    title: 'Team member access',
    submit: 'Save access',
    body: [
      facts([['Person', member.display_name], ['Address', member.email]]),
      field('Role', role),
      choices('Sign-in', 'status', [
        { value: 'active', label: 'Active' }, { value: 'disabled', label: 'Disabled' },
      ], member.status === 'disabled' ? 'disabled' : 'active'),
      notes(["The person's sessions, invitations, enrollment grants and undelivered approvals end."]),
      confirmation('I confirm this person’s access in the selected network.'),
    ],
    send: async (form) => {
      await api('POST', `/v1/network/team/${encodeURIComponent(member.user_id)}`, {
        role: form.role.value, status: checkedValue(form, 'status'),
        expected_role: expected.role, expected_status: expected.status,
        revision: expected.revision, confirmed: true,
      });
      closeForm();
      notice('Access saved.');
      await load();
    },
  });
}

function cancelInviteDialog(invite) {
  showForm({
    title: 'Cancel this invitation?',
    submit: 'Cancel invitation',
    body: [
      facts([['Person', invite.display_name], ['Address', invite.email]]),
      notes(['The unused invitation stops working.']),
      confirmation('Cancel this network invitation.'),
    ],
    send: async () => {
      await api('POST', `/v1/network/invitations/${encodeURIComponent(invite.invite_id)}/revoke`, { confirmed: true });
      closeForm();
      notice('Invitation cancelled.');
      await load();
    },
  });
}

// ---- The one-time secret dialog ----

function showSecret(kind, context, secret) {
  $('secret-kind').textContent = kind;
  $('secret-context').replaceChildren(...context);
  const value = $('secret-value');
  value.type = 'password';
  value.value = String(secret ?? '');
  $('secret-toggle').textContent = 'Show';
  $('secret-dialog').showModal();
}

// Closing by any way (Done, Escape) forgets the secret: nothing of it stays
// in the page to be read back later.
function forgetSecret() {
  const value = $('secret-value');
  value.value = '';
  value.type = 'password';
  $('secret-toggle').textContent = 'Show';
  $('secret-kind').textContent = '';
  $('secret-context').replaceChildren();
}

async function toggleSecret() {
  const value = $('secret-value');
  const hidden = value.type === 'password';
  value.type = hidden ? 'text' : 'password';
  $('secret-toggle').textContent = hidden ? 'Hide' : 'Show';
}

async function copySecret() {
  try {
    await navigator.clipboard.writeText($('secret-value').value);
    notice('Copied to the clipboard.');
  } catch {
    notice('Copying is not available here. Select Show and copy the text yourself.');
  }
}

// ---- The device dialog ----

function deviceDialog(device) {
  const network = state.network;
  const view = {};
  state.deviceView = view;
  $('device-title').textContent = device.display_name;
  $('device-body').replaceChildren(el('p', { className: 'muted', text: 'Loading connection details…' }));
  $('device-alert').hidden = true;
  $('device-dialog').showModal();
  return (async () => {
    let answer;
    try {
      answer = await api('GET', `/v1/dashboard/devices/${encodeURIComponent(device.device_id)}`);
    } catch (error) {
      if (state.deviceView !== view) return;
      $('device-body').replaceChildren();
      if (error && error.status === 401) throw error;
      throw new ConsoleError(DEVICE_UNAVAILABLE);
    }
    if (state.deviceView !== view) return;
    if (network !== state.network) {
      $('device-body').replaceChildren();
      throw new ConsoleError(DEVICE_NETWORK_CHANGED);
    }
    const d = answer && answer.device;
    if (!d) throw new ConsoleError(DEVICE_UNAVAILABLE);
    const guidance = d.guidance || {};
    $('device-body').replaceChildren(
      facts([
        ['Device ID', d.device_id],
        ['Recorded state', d.status],
        ['Checked by server', localTime(d.observed_at)],
        ['Last authenticated check-in', localTime(d.last_seen_at)],
        ['Last activity received', localTime(d.last_telemetry_at)],
        ['Usable device credentials', String(d.active_credentials ?? 0)],
        ['Next credential expiry', localTime(d.next_credential_expiry)],
      ]),
      el('h3', { text: guidance.title || '' }),
      el('p', { text: guidance.detail || '' }),
      el('h4', { text: 'What to do next' }),
      el('ol', {}, (Array.isArray(guidance.steps) ? guidance.steps : []).map((step) => el('li', { text: step }))),
      el('p', { className: 'muted', text: guidance.limits || '' }),
      el('a', { text: 'Review findings linked to this device', attrs: { href: investigationHref('cases', d.device_id) } }),
    );
  })();
}

// ---- Sign-out and start ----

async function signOut() {
  try {
    await api('POST', '/v1/auth/logout', {});
  } catch (error) {
    // A session that already ended is as good as signed out.
    if (!error || error.status !== 401) throw error;
  }
  state.csrf = '';
  try {
    sessionStorage.removeItem(NETWORK_STORAGE_KEY);
  } catch {
    // Nothing stored.
  }
  location.assign('/admin');
}

function wire() {
  onPress($('refresh'), async () => {
    notice('');
    await load();
  });
  onPress($('sign-out'), signOut);
  onPress($('create-network'), async () => createNetworkDialog());
  onPress($('add-person'), async () => addPersonDialog());
  onPress($('invite-admin'), async () => inviteAdminDialog());
  const picker = $('network-picker');
  picker.addEventListener('change', () => {
    const chosen = picker.value;
    runAction(() => openNetwork(chosen)).then((ran) => {
      // A change ignored while another action ran leaves the picker on
      // the network actually selected.
      if (!ran) picker.value = state.network;
    });
  });
  $('dialog-form').addEventListener('submit', submitForm);
  onPress($('dialog-cancel'), async () => closeForm());
  $('dialog').addEventListener('close', () => {
    state.edit = null;
    $('dialog-body').replaceChildren();
  });
  onPress($('secret-toggle'), toggleSecret);
  onPress($('secret-copy'), copySecret);
  onPress($('secret-close'), async () => {
    // The close event comes a task later; Done forgets at once.
    forgetSecret();
    $('secret-dialog').close();
  });
  $('secret-dialog').addEventListener('close', forgetSecret);
  onPress($('device-close'), async () => $('device-dialog').close());
  $('device-dialog').addEventListener('close', () => {
    state.deviceView = null;
    $('device-body').replaceChildren();
  });
}

async function start() {
  wire();
  const hint = new URLSearchParams(location.search).get('network');
  if (hint) {
    state.entryHint = hint;
    $('sign-in-link').href = `/admin?${new URLSearchParams({ network: hint }).toString()}`;
  }
  state.network = storedNetwork();
  await runAction(async () => {
    try {
      state.me = await api('GET', '/v1/me');
      state.csrf = (await api('GET', '/v1/auth/csrf')).csrf_token || '';
    } catch (error) {
      if (error && error.status === 401) {
        showSignedOut();
        return;
      }
      throw error;
    }
    selectNetwork(state.network || state.me.tenant_id);
    await load();
    if (!$('workspace').hidden) performance.mark('varnholt-console-interactive');
  });
}

start();
