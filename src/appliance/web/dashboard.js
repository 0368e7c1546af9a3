// The analyst workspace. Every server value reaches the document through
// textContent or a form control's value, never as markup, and becomes part
// of a URL only through encodeURIComponent or URLSearchParams. The only
// thing kept in browser storage is the active network id.

const NETWORK_SUPPORT = @VARNHOLT_NETWORK_SUPPORT@;
const NETWORK_CONSOLE = @VARNHOLT_NETWORK_CONSOLE@;
const NETWORK_STORAGE_KEY = 'varnholt-network';
const REQUEST_TIMEOUT_MS = 20000;
const STALE_AFTER_SECONDS = 900;
const INVESTIGATORS = ['analyst', 'responder', 'admin'];
const RESPONDERS = ['responder', 'admin'];

const state = {
  csrf: '',
  me: null,
  network: '',
  networkName: '',
  deviceFilter: '',
  cases: [],
  selectedCaseId: '',
  caseDetail: null,
  evidence: [],
  evidenceTotal: 0,
  evidenceTruncated: false,
  devices: [],
  responses: [],
  selectedActionId: '',
  assignees: [],
  posture: null,
  retention: null,
  audit: null,
  refreshedAt: 0,
  workspaceGeneration: 0,
  caseGeneration: 0,
};

const $ = (id) => document.getElementById(id);

// An element with text only: children are nodes or strings (text nodes).
function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  if (options.title) node.title = options.title;
  for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

function clear(node) {
  node.replaceChildren();
}

// ---- Formatting ----

function parseTime(text) {
  if (!text) return NaN;
  return Date.parse(text);
}

function relativeText(text) {
  const time = parseTime(text);
  if (Number.isNaN(time)) return 'Not recorded';
  const diff = time - Date.now();
  const abs = Math.abs(diff);
  if (abs < 60000) return diff <= 0 ? 'moments ago' : 'in moments';
  let value;
  let unit;
  if (abs >= 86400000) {
    value = Math.round(abs / 86400000);
    unit = 'day';
  } else if (abs >= 3600000) {
    value = Math.round(abs / 3600000);
    unit = 'hour';
  } else {
    value = Math.round(abs / 60000);
    unit = 'minute';
  }
  const phrase = `${value} ${unit}${value === 1 ? '' : 's'}`;
  return diff < 0 ? `${phrase} ago` : `in ${phrase}`;
}

// One formatter for every tooltip: toLocaleString builds a new one per call,
// which dominates rendering a few hundred rows.
const LOCAL_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

function timeNode(text) {
  const time = parseTime(text);
  const node = el('time', { text: relativeText(text) });
  if (!Number.isNaN(time)) {
    node.title = LOCAL_TIME.format(time);
    node.dateTime = new Date(time).toISOString();
  }
  return node;
}

function shorten(text) {
  if (text === null || text === undefined) return 'Not recorded';
  const value = String(text);
  return value.length > 24 ? `${value.slice(0, 16)}…${value.slice(-8)}` : value;
}

function sizeText(bytes) {
  const value = Number(bytes) || 0;
  if (value >= 1048576) return `${(value / 1048576).toFixed(1)} MiB`;
  if (value >= 1024) return `${(value / 1024).toFixed(1)} KiB`;
  return `${value.toFixed(1)} B`;
}

function label(text) {
  return String(text || '').replaceAll('_', ' ');
}

function chip(text, kind) {
  return el('span', { className: `status-chip st-${String(kind || text).replace(/[^a-z_]/g, '')}`, text });
}

// ---- Requests ----

class RequestError extends Error {}

async function api(method, path, body, { network } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const headers = { accept: 'application/json' };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const scope = network !== undefined ? network : state.network;
  if (scope !== undefined && (scope || network !== undefined)) headers['x-network-id'] = scope;
  if (method !== 'GET' && state.csrf) headers['x-csrf-token'] = state.csrf;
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
  } catch (error) {
    if (error && error.name === 'AbortError') throw new RequestError('The request took too long. Try again.');
    throw new RequestError('The appliance could not be reached. Try again.');
  } finally {
    clearTimeout(timer);
  }
  let parsed = null;
  const text = await answer.text();
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (answer.status < 200 || answer.status > 299) {
    const message = parsed && typeof parsed.error === 'string' && parsed.error
      ? parsed.error
      : `Request failed with HTTP ${answer.status}`;
    const failure = new RequestError(message);
    failure.status = answer.status;
    throw failure;
  }
  return parsed;
}

// ---- Toast ----

let toastTimer = 0;
function toast(message) {
  const node = $('toast');
  node.textContent = message;
  node.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { node.hidden = true; }, 5000);
}

function setChip(text, kind) {
  const node = $('connection');
  node.textContent = text;
  node.className = `chip chip-${kind}`;
}

// ---- Passkeys ----

function fromBase64url(text) {
  const base64 = String(text).replaceAll('-', '+').replaceAll('_', '/');
  const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function toBase64url(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

function withBinaryIds(list) {
  return (list || []).map((item) => ({ ...item, id: fromBase64url(item.id) }));
}

function credentialJson(credential) {
  const response = credential.response;
  const out = { clientDataJSON: toBase64url(response.clientDataJSON) };
  if (response.attestationObject) out.attestationObject = toBase64url(response.attestationObject);
  if (response.authenticatorData) out.authenticatorData = toBase64url(response.authenticatorData);
  if (response.signature) out.signature = toBase64url(response.signature);
  if (response.userHandle) out.userHandle = toBase64url(response.userHandle);
  if (typeof response.getTransports === 'function') out.transports = response.getTransports();
  return {
    id: credential.id,
    rawId: toBase64url(credential.rawId),
    type: credential.type,
    clientExtensionResults: credential.getClientExtensionResults(),
    response: out,
  };
}

async function createPasskey(options) {
  const publicKey = {
    ...options,
    challenge: fromBase64url(options.challenge),
    user: { ...options.user, id: fromBase64url(options.user.id) },
  };
  if (options.excludeCredentials) publicKey.excludeCredentials = withBinaryIds(options.excludeCredentials);
  const credential = await navigator.credentials.create({ publicKey });
  if (!credential) throw new RequestError('No passkey was created.');
  return credentialJson(credential);
}

async function getPasskey(options) {
  const publicKey = { ...options, challenge: fromBase64url(options.challenge) };
  if (options.allowCredentials) publicKey.allowCredentials = withBinaryIds(options.allowCredentials);
  const credential = await navigator.credentials.get({ publicKey });
  if (!credential) throw new RequestError('No passkey was used.');
  return credentialJson(credential);
}

function passkeyError(error) {
  if (error instanceof RequestError) return error.message;
  if (error && error.name === 'NotAllowedError') return 'The passkey request was cancelled or timed out.';
  return 'The passkey could not be used on this device.';
}

// ---- Roles ----

const role = () => (state.me ? state.me.role : '');
const canInvestigate = () => INVESTIGATORS.includes(role());
const canRespond = () => RESPONDERS.includes(role());
const isAdmin = () => role() === 'admin';

// ---- Sign-in ----

function formValues(form) {
  return Object.fromEntries(new FormData(form).entries());
}

async function withBusyForm(form, work) {
  const buttons = form.querySelectorAll('button');
  for (const button of buttons) button.disabled = true;
  try {
    await work();
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

function showSignin(kind) {
  $('signin-panel').hidden = false;
  $('workspace').hidden = true;
  $('bootstrap-form').hidden = kind !== 'setup';
  for (const id of ['login-form', 'accept-form', 'safety-card']) $(id).hidden = kind !== 'signin';
  if (kind === 'setup') setChip('Setup required', 'warn');
  if (kind === 'signin') setChip('Sign in required', 'warn');
}

async function afterSession(session) {
  state.csrf = session.csrf_token || '';
  const codes = Array.isArray(session.recovery_codes) ? session.recovery_codes : [];
  if (codes.length) {
    $('recovery-codes').textContent = codes.join('\n');
    $('recovery-card').hidden = false;
    // With the console on, entering the workspace leaves this page, and the
    // codes can never be shown again: hold the person here until they say
    // the codes are stored.
    if (NETWORK_CONSOLE) {
      $('signin-panel').hidden = true;
      await new Promise((resolve) => $('recovery-done').addEventListener('click', resolve, { once: true }));
    }
  }
  state.me = await api('GET', '/v1/me', undefined, { network: '' });
  await enterWorkspace();
}

async function bootstrap(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const values = formValues(form);
  await withBusyForm(form, async () => {
    try {
      const ceremony = await api('POST', '/v1/bootstrap/options', {
        token: values.token.trim(),
        tenant_slug: values.tenant_slug.trim(),
        tenant_display_name: values.tenant_display_name.trim(),
        email: values.email.trim(),
        display_name: values.display_name.trim(),
      });
      const credential = await createPasskey(ceremony.options);
      const session = await api('POST', '/v1/bootstrap/complete', {
        token: values.token.trim(), challenge_id: ceremony.challenge_id, credential,
      });
      form.reset();
      await afterSession(session);
    } catch (error) {
      toast(passkeyError(error));
    }
  });
}

async function signIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const values = formValues(form);
  await withBusyForm(form, async () => {
    try {
      const ceremony = await api('POST', '/v1/auth/login/options', {
        tenant_slug: values.tenant_slug.trim(), email: values.email.trim(),
      });
      const credential = await getPasskey(ceremony.options);
      const session = await api('POST', '/v1/auth/login/complete', {
        challenge_id: ceremony.challenge_id, credential,
      });
      await afterSession(session);
    } catch (error) {
      toast(passkeyError(error));
    }
  });
}

async function acceptInvitation(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const token = formValues(form).token.trim();
  await withBusyForm(form, async () => {
    try {
      const ceremony = await api('POST', '/v1/auth/invites/options', { token });
      const credential = await createPasskey(ceremony.options);
      const session = await api('POST', '/v1/auth/invites/complete', {
        token, challenge_id: ceremony.challenge_id, credential,
      });
      form.reset();
      await afterSession(session);
    } catch (error) {
      toast(passkeyError(error));
    }
  });
}

async function signOut() {
  try {
    await api('POST', '/v1/auth/logout', {});
  } catch (error) {
    toast(error.message);
    return;
  }
  state.csrf = '';
  location.reload();
}

// ---- Investigation scope ----

function investigationLink(deviceId) {
  const query = new URLSearchParams({ investigate: '1', network: state.network });
  if (deviceId) query.set('device', deviceId);
  return `/admin?${query.toString()}#cases`;
}

async function configureScope() {
  $('console-link').hidden = !NETWORK_SUPPORT;
  const query = new URLSearchParams(location.search);
  const networks = query.getAll('network');
  const devices = query.getAll('device');
  if (networks.length > 1 || devices.length > 1) {
    throw new RequestError('This investigation link is ambiguous. Return to the network console and reopen it.');
  }
  const active = networks[0] || sessionStorage.getItem(NETWORK_STORAGE_KEY) || state.me.tenant_id;
  if (NETWORK_SUPPORT) {
    const listed = await api('GET', '/v1/networks', undefined, { network: '' });
    const rows = (listed && Array.isArray(listed.networks)) ? listed.networks : [];
    const match = rows.find((row) => (row.tenant_id === active || row.network_id === active));
    if (!match || (match.status && match.status !== 'active')) {
      throw new RequestError('This network is unavailable to your account. Return to the network console and select an available network.');
    }
    state.networkName = match.display_name || active;
    $('overview-heading').textContent = `${state.networkName} · Investigations`;
  } else if (active !== state.me.tenant_id) {
    throw new RequestError('This investigation link does not belong to your network.');
  }
  state.network = active;
  sessionStorage.setItem(NETWORK_STORAGE_KEY, active);
  const device = devices[0];
  if (device !== undefined) {
    // eslint-disable-next-line no-control-regex
    if (device.length < 1 || device.length > 128 || /[\u0000-\u001f\u007f-\u009f]/.test(device)) {
      throw new RequestError('This device link is invalid. Return to the network console and reopen the device.');
    }
    state.deviceFilter = device;
  }
  $('console-link').href = `/console?${new URLSearchParams({ network: active }).toString()}`;
}

function showScopeFailure(message) {
  $('workspace').hidden = true;
  $('signin-panel').hidden = false;
  $('signin-cards').hidden = true;
  $('signin-heading').textContent = 'Open an available network';
  $('signin-error').textContent = message;
  $('signin-error').hidden = false;
  $('refresh').hidden = true;
  setChip('Network unavailable', 'bad');
}

async function enterWorkspace() {
  if (NETWORK_CONSOLE) {
    const network = new URLSearchParams(location.search).get('network');
    location.replace(network ? `/console?${new URLSearchParams({ network }).toString()}` : '/console');
    return;
  }
  $('signin-panel').hidden = true;
  $('nav').hidden = false;
  $('refresh').hidden = false;
  $('sign-out').hidden = false;
  $('identity-name').textContent = state.me.display_name;
  $('identity-detail').textContent = `${state.me.email} · ${state.me.role}`;
  $('administration').hidden = !isAdmin();
  $('nav-administration').hidden = !isAdmin();
  try {
    if (!state.csrf) state.csrf = (await api('GET', '/v1/auth/csrf', undefined, { network: '' })).csrf_token;
    await configureScope();
  } catch (error) {
    showScopeFailure(error.message);
    return;
  }
  $('workspace').hidden = false;
  await loadWorkspace();
  if (location.hash === '#cases') $('cases-heading').focus();
}

// ---- Workspace ----

function caseQuery() {
  const values = formValues($('case-filters'));
  const query = new URLSearchParams({ limit: '200' });
  if (values.status) query.set('status', values.status);
  if (values.priority) query.set('priority', values.priority);
  if (values.query && values.query.trim()) query.set('query', values.query.trim());
  if (state.deviceFilter) query.set('device_id', state.deviceFilter);
  return `/v1/dashboard/cases?${query.toString()}`;
}

async function loadWorkspace() {
  const generation = ++state.workspaceGeneration;
  const loadStarted = performance.now();
  document.body.setAttribute('aria-busy', 'true');
  $('refresh').disabled = true;
  setChip('Refreshing', 'muted');
  try {
    // Retention is optional on an appliance: its absence is shown in its
    // own card rather than failing the whole workspace.
    const [summary, posture, devices, cases, responses, assignees, retention, audit] = await Promise.all([
      api('GET', '/v1/dashboard/summary'),
      api('GET', '/v1/dashboard/posture'),
      api('GET', '/v1/dashboard/devices?limit=200'),
      api('GET', caseQuery()),
      api('GET', '/v1/dashboard/responses?limit=200'),
      api('GET', '/v1/dashboard/case-assignees'),
      api('GET', '/v1/retention').catch((error) => ({ unavailable: error.message })),
      api('GET', '/v1/audit/verify'),
    ]);
    if (generation !== state.workspaceGeneration) return;
    const renderStarted = performance.now();
    state.posture = posture;
    state.devices = devices.devices;
    state.cases = cases.cases;
    state.responses = responses.actions;
    state.assignees = assignees.assignees;
    state.retention = retention;
    state.audit = audit;
    renderMetrics(summary);
    renderPosture();
    renderDevices();
    renderResponses();
    renderIntegrity();
    renderRetention();
    renderQueue();
    const keep = state.cases.find((row) => row.case_id === state.selectedCaseId);
    const next = keep ? keep.case_id : (state.cases[0] ? state.cases[0].case_id : '');
    if (next) {
      selectCase(next);
    } else {
      showWorkbenchEmpty('No case matches this view.');
    }
    await renderDeviceContext(generation);
    state.refreshedAt = Date.now();
    renderRefreshed();
    const failing = posture.worker && posture.worker.last_error;
    setChip(failing ? 'Degraded' : 'Connected', failing ? 'bad' : 'good');
    // For the Performance API: each rendered load, and the first one as
    // the moment the workspace became usable.
    performance.measure('varnholt-workspace-render', { start: renderStarted });
    performance.measure('varnholt-workspace-load', { start: loadStarted });
    if (!performance.getEntriesByName('varnholt-interactive').length) performance.mark('varnholt-interactive');
  } catch (error) {
    if (generation !== state.workspaceGeneration) return;
    setChip('Degraded', 'bad');
    state.cases = [];
    state.selectedCaseId = '';
    clear($('case-queue'));
    const message = $('queue-message');
    message.replaceChildren(el('strong', { text: 'Workspace refresh failed' }),
      el('p', { text: 'Use Refresh workspace to retry. No case actions are available from the previous selection.' }));
    message.hidden = false;
    showWorkbenchEmpty('Case evidence unavailable');
    toast(error.message);
  } finally {
    if (generation === state.workspaceGeneration) {
      document.body.removeAttribute('aria-busy');
      $('refresh').disabled = false;
    }
  }
}

function renderRefreshed() {
  if (!state.refreshedAt) return;
  const node = $('refreshed');
  node.hidden = false;
  node.textContent = `Refreshed ${relativeText(new Date(state.refreshedAt).toISOString())}`;
  node.title = LOCAL_TIME.format(state.refreshedAt);
}

function renderMetrics(summary) {
  $('metric-open-value').textContent = String(summary.open_cases);
  $('metric-open-note').textContent = `${summary.critical_open} critical`;
  $('metric-open').classList.toggle('highlight', summary.critical_open > 0);
  $('metric-alerts-value').textContent = String(summary.alerts_24h);
  $('metric-events-value').textContent = String(summary.events_24h);
  $('metric-backlog-value').textContent = String(summary.pending_jobs);
  $('metric-backlog-note').textContent = `${summary.dead_jobs} dead-letter`;
  $('metric-backlog').classList.toggle('highlight', summary.dead_jobs > 0);
}

function setCard(id, status, detail) {
  const card = $(id);
  card.querySelector('.status-chip').replaceWith(chip(status, status.split(' ')[0]));
  card.querySelector('.posture-detail').textContent = detail;
}

function renderPosture() {
  const p = state.posture;
  let ingestion = 'healthy';
  if (!p.last_event_received_at) ingestion = 'awaiting data';
  else if (p.ingestion_lag_seconds > STALE_AFTER_SECONDS) ingestion = 'stale';
  setCard('posture-ingestion', ingestion,
    `Last event ${relativeText(p.last_event_received_at)}; ${p.events_24h} events in 24 hours.`);
  let worker = 'stopped';
  let workerDetail = 'The detection supervisor is not part of this appliance.';
  if (!p.worker) worker = 'not configured';
  else {
    if (p.worker.last_error) worker = 'degraded';
    else if (p.worker.running) worker = 'healthy';
    workerDetail = `Last cycle ${relativeText(p.worker.last_cycle_at)}; ${p.jobs_pending} pending, ${p.jobs_leased} leased, ${p.jobs_retry} retrying, ${p.jobs_dead} dead-letter.`;
    if (p.worker.last_error) workerDetail += ` Last error: ${p.worker.last_error}`;
  }
  setCard('posture-worker', worker, workerDetail);
  const coverage = (p.devices_stale > 0 || p.devices_never_seen > 0) ? 'degraded' : 'healthy';
  setCard('posture-devices', coverage,
    `${p.devices_active} active, ${p.devices_stale} stale, ${p.devices_never_seen} never reported.`);
}

function renderIntegrity() {
  const p = state.posture;
  const safe = p.database_private && p.foreign_keys_enabled && p.journal_mode === 'wal';
  setCard('integrity-database', safe ? 'healthy' : 'degraded',
    `${p.database_private ? 'Private file' : 'File is not private'}, ${sizeText(p.database_size_bytes)}, journal ${p.journal_mode}, foreign keys ${p.foreign_keys_enabled ? 'enforced' : 'off'}, ${p.schema_versions.length} migrations.`);
  renderAudit();
  setCard('integrity-backup', p.latest_backup_status || 'missing',
    `Last successful backup ${relativeText(p.last_successful_backup_at)}; ${p.backup_failures} failed.`);
}

function renderAudit() {
  const a = state.audit;
  const p = state.posture;
  if (!a) return;
  let detail = `${a.entries_checked} entries and ${a.checkpoints_checked} checkpoints checked; terminal HMAC ${shorten(a.terminal_hmac)}.`;
  if (!a.valid) detail += ` Failure at entry ${a.failure_sequence}: ${a.reason}`;
  if (p) detail += ` Latest entry ${relativeText(p.latest_audit_at)}.`;
  setCard('integrity-audit', a.valid ? 'valid' : 'invalid', detail);
}

function renderRetention() {
  const r = state.retention;
  const form = $('retention-form');
  if (!r || r.unavailable) {
    $('retention-summary').textContent = `Retention status unavailable: ${r ? r.unavailable : 'not loaded'}`;
    form.hidden = true;
    return;
  }
  const last = r.latest_run
    ? ` Last run ${relativeText(r.latest_run.executed_at)} removed ${r.latest_run.terminal_jobs_deleted} finished jobs and ${r.latest_run.unreferenced_events_deleted} unreferenced events.`
    : ' Retention has not run yet.';
  $('retention-summary').textContent = `Telemetry is kept for ${r.policy.telemetry_days} days. Applying now would remove ${r.preview.terminal_jobs} finished jobs and ${r.preview.unreferenced_events} unreferenced events. Always preserved: ${(r.preserved || []).join(', ')}.${last}`;
  form.hidden = !isAdmin();
  form.elements.telemetry_days.value = String(r.policy.telemetry_days);
}

function renderDevices() {
  const list = $('device-list');
  clear(list);
  if (!state.devices.length) {
    list.append(el('li', { className: 'empty', text: 'No device has enrolled yet.' }));
    return;
  }
  for (const device of state.devices) {
    const findings = el('a', { text: 'Show findings', attrs: { href: investigationLink(device.device_id) } });
    list.append(el('li', { className: 'device-row' }, [
      el('span', { className: 'row-title', text: device.display_name }),
      el('span', { className: 'row-meta' }, [
        el('span', { text: device.device_id }),
        chip(device.status, device.status),
        chip(label(device.freshness), device.freshness),
        el('span', {}, ['Last seen ', timeNode(device.last_seen_at)]),
        el('span', { text: `${device.active_credentials} active credentials` }),
        el('span', {}, ['Credential expiry ', timeNode(device.next_credential_expiry)]),
      ]),
      el('span', { text: device.guidance.title }),
      el('span', { className: 'muted', text: device.guidance.detail }),
      findings,
    ]));
  }
}

async function renderDeviceContext(generation) {
  const panel = $('device-context');
  if (!state.deviceFilter) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  try {
    const answer = await api('GET', `/v1/dashboard/devices/${encodeURIComponent(state.deviceFilter)}`);
    if (generation !== state.workspaceGeneration) return;
    const d = answer.device;
    panel.replaceChildren(
      el('h3', { text: `Findings of ${d.display_name}` }),
      el('p', { className: 'row-meta' }, [el('span', { text: d.device_id }), chip(label(d.freshness), d.freshness),
        el('span', {}, ['Last seen ', timeNode(d.last_seen_at)])]),
      el('p', { text: d.guidance.title }),
      el('p', { className: 'muted', text: d.guidance.detail }),
      el('ul', {}, d.guidance.steps.map((step) => el('li', { text: step }))),
      el('p', { className: 'muted', text: d.guidance.limits }),
    );
  } catch (error) {
    if (generation !== state.workspaceGeneration) return;
    panel.replaceChildren(el('p', { text: `Device record unavailable: ${error.message}` }));
  }
}

function renderQueue() {
  const queue = $('case-queue');
  clear(queue);
  const message = $('queue-message');
  message.hidden = state.cases.length > 0;
  if (!state.cases.length) message.replaceChildren(el('span', { text: 'No case matches these filters.' }));
  for (const row of state.cases) {
    const meta = el('span', { className: 'row-meta' }, [
      el('span', { className: `sev sev-${row.priority}`, text: row.priority }),
      chip(row.status, row.status),
    ]);
    if (row.highest_severity && row.highest_severity !== row.priority) {
      meta.append(el('span', { className: `sev sev-${row.highest_severity}`, text: `severity ${row.highest_severity}` }));
    }
    meta.append(el('span', { text: `${row.alert_count} alert${row.alert_count === 1 ? '' : 's'}` }));
    if (row.live_response_count > 0) meta.append(el('span', { text: `${row.live_response_count} live response` }));
    meta.append(el('span', {}, ['Latest ', timeNode(row.latest_alert_at)]));
    const button = el('button', { className: 'case-row', attrs: { type: 'button', 'data-case-id': row.case_id } }, [
      el('span', { className: 'row-title', text: row.title }),
      meta,
    ]);
    if (row.case_id === state.selectedCaseId) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => selectCase(row.case_id));
    queue.append(el('li', {}, [button]));
  }
}

async function applyFilters(event) {
  event.preventDefault();
  const generation = ++state.workspaceGeneration;
  try {
    const answer = await api('GET', caseQuery());
    if (generation !== state.workspaceGeneration) return;
    state.cases = answer.cases;
    renderQueue();
    const keep = state.cases.find((row) => row.case_id === state.selectedCaseId);
    if (keep) selectCase(keep.case_id);
    else if (state.cases[0]) selectCase(state.cases[0].case_id);
    else showWorkbenchEmpty('No case matches this view.');
  } catch (error) {
    if (generation !== state.workspaceGeneration) return;
    state.cases = [];
    clear($('case-queue'));
    $('queue-message').replaceChildren(el('strong', { text: 'Case search unavailable' }));
    $('queue-message').hidden = false;
    showWorkbenchEmpty('Case evidence unavailable');
    toast(error.message);
  }
}

// ---- Case workbench ----

function showWorkbenchEmpty(text) {
  state.caseGeneration += 1;
  state.selectedCaseId = '';
  state.caseDetail = null;
  $('workbench-body').hidden = true;
  $('workbench-empty').hidden = false;
  $('workbench-empty').textContent = text;
}

async function selectCase(caseId) {
  const generation = ++state.caseGeneration;
  state.selectedCaseId = caseId;
  for (const button of document.querySelectorAll('#case-queue .case-row')) {
    if (button.dataset.caseId === caseId) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
  state.caseDetail = null;
  $('workbench-body').hidden = true;
  $('workbench-empty').hidden = false;
  $('workbench-empty').textContent = 'Loading case…';
  try {
    const path = `/v1/cases/${encodeURIComponent(caseId)}`;
    const [detail, evidence] = await Promise.all([api('GET', path), api('GET', `${path}/evidence`)]);
    if (generation !== state.caseGeneration) return;
    state.caseDetail = detail;
    state.evidence = evidence.evidence;
    state.evidenceTotal = evidence.total;
    state.evidenceTruncated = evidence.truncated;
    renderWorkbench();
  } catch (error) {
    if (generation !== state.caseGeneration) return;
    $('workbench-empty').textContent = 'Case evidence unavailable';
    toast(error.message);
  }
}

function personName(userId) {
  if (!userId) return 'Unassigned';
  const person = state.assignees.find((row) => row.user_id === userId);
  if (person) return person.display_name;
  if (state.me && state.me.user_id === userId) return state.me.display_name;
  return shorten(userId);
}

function renderWorkbench() {
  const c = state.caseDetail;
  $('workbench-empty').hidden = true;
  $('workbench-body').hidden = false;
  $('case-title').textContent = c.title;
  $('case-meta').replaceChildren(
    el('span', { className: `sev sev-${c.priority}`, text: c.priority }),
    chip(c.status, c.status),
    el('span', { text: `Owner: ${personName(c.assignee_user_id)}` }),
    el('span', {}, ['Opened ', timeNode(c.opened_at)]),
    el('span', { text: `Case ${shorten(c.case_id)}`, title: c.case_id }),
  );
  renderEvidence();
  renderTimeline();
  renderActions();
}

function renderEvidence() {
  const list = $('evidence-list');
  clear(list);
  const notice = $('evidence-notice');
  notice.hidden = !state.evidenceTruncated;
  notice.textContent = `Showing ${state.evidence.length} of ${state.evidenceTotal} linked alerts, newest first.`;
  if (!state.evidence.length) list.append(el('p', { className: 'empty', text: 'No linked alert evidence.' }));
  for (const row of state.evidence) list.append(evidenceCard(row));
}

function evidenceCard(row) {
  const g = row.guidance;
  let device;
  if (row.device) {
    device = el('a', { text: row.device.display_name, attrs: { href: investigationLink(row.device.device_id) } });
  } else {
    device = el('span', { text: row.event.device_id ? 'Linked device record unavailable' : 'No linked device' });
  }
  const steps = [...g.steps];
  if (!canInvestigate()) steps.push('Your role is read-only: ask an analyst to record notes, dispositions and replays.');
  const card = el('article', { className: 'card evidence-card' }, [
    el('header', {}, [
      el('div', {}, [
        el('h4', { text: row.title }),
        el('span', { className: 'muted' }, ['Detection recorded ', timeNode(row.created_at)]),
      ]),
      el('span', { className: `sev sev-${row.severity}`, text: row.severity }),
    ]),
    el('h5', { text: 'What was recorded' }),
    el('p', { text: g.summary }),
    el('dl', { className: 'details' }, [
      el('dt', { text: 'Reported actor' }), el('dd', { text: row.actor || 'Not recorded' }),
      el('dt', { text: 'Device' }), el('dd', {}, [device]),
      el('dt', { text: 'Event time' }), el('dd', {}, [timeNode(row.event.occurred_at)]),
      el('dt', { text: 'Received' }), el('dd', {}, [timeNode(row.event.received_at)]),
    ]),
    el('h5', { text: 'Why review it?' }),
    el('p', { text: g.context }),
    row.rule.description ? el('p', { className: 'muted', text: `Rule purpose: ${row.rule.description}` }) : null,
    el('h5', { text: 'What to review next' }),
    el('ol', {}, steps.map((step) => el('li', { text: step }))),
    el('p', { className: 'muted', text: g.limits }),
    el('h5', { text: 'Matched evidence' }),
    el('ul', {}, (row.matched_evidence.length ? row.matched_evidence : ['No matched evidence recorded.'])
      .map((item) => el('li', { text: item }))),
    el('details', {}, [
      el('summary', { text: 'Technical evidence & rule provenance' }),
      el('dl', { className: 'details' }, [
        el('dt', { text: 'Rule' }), el('dd', { text: `${row.rule.rule_id} version ${row.rule.rule_version}` }),
        el('dt', { text: 'Rule digest' }), el('dd', { text: shorten(row.rule.rule_digest), title: row.rule.rule_digest }),
        el('dt', { text: 'Detector version' }), el('dd', { text: row.rule.detector_version }),
        el('dt', { text: 'Fingerprint version' }), el('dd', { text: String(row.rule.fingerprint_version) }),
        el('dt', { text: 'Condition' }), el('dd', { text: row.rule.condition || 'Stateful detector' }),
        el('dt', { text: 'Source event digest' }), el('dd', { text: shorten(row.event.payload_sha256), title: row.event.payload_sha256 }),
        el('dt', { text: 'Occurred' }), el('dd', {}, [timeNode(row.event.occurred_at)]),
        el('dt', { text: 'Received' }), el('dd', {}, [timeNode(row.event.received_at)]),
      ]),
    ]),
    el('p', { className: 'muted' }, row.latest_replay
      ? ['Latest replay: ', el('strong', { text: label(row.latest_replay.outcome) }), ` (${row.latest_replay.mode} rule) `, timeNode(row.latest_replay.created_at)]
      : ['No replay recorded.']),
  ]);
  if (canInvestigate()) {
    const replay = (mode, text) => {
      const button = el('button', { className: 'button', text, attrs: { type: 'button' } });
      button.addEventListener('click', () => runReplay(row.alert_id, mode, button));
      return button;
    };
    card.append(el('div', { className: 'button-row' }, [
      replay('original', 'Replay original rule'), replay('current', 'Compare current rule'),
    ]));
  }
  return card;
}

async function runReplay(alertId, mode, button) {
  button.disabled = true;
  try {
    const result = await api('POST', `/v1/alerts/${encodeURIComponent(alertId)}/replay`, { mode });
    toast(`Replay ${label(result.outcome)}: the ${mode} rule ${result.matched ? 'matched' : 'did not match'}.`);
    await reloadAfterAction();
  } catch (error) {
    toast(error.message);
  } finally {
    button.disabled = false;
  }
}

function renderTimeline() {
  const c = state.caseDetail;
  const items = [];
  for (const a of c.activity) {
    const body = a.body || {};
    let text;
    if (a.activity_type === 'note') text = String(body.note ?? '');
    else if (a.activity_type === 'state_transition') text = `Case moved from ${body.from} to ${body.to}`;
    else if (a.activity_type === 'assignment') text = `Ownership changed from ${personName(body.from_user_id)} to ${personName(body.to_user_id)}`;
    else if (a.activity_type === 'disposition') continue;
    else text = label(a.activity_type);
    items.push({ at: a.created_at, kind: a.activity_type === 'note' ? `Note by ${personName(a.actor_id)}` : label(a.activity_type), text });
  }
  for (const d of c.dispositions) items.push({ at: d.created_at, kind: `Recorded by ${personName(d.created_by)}`, text: `Disposition: ${label(d.status)}` });
  for (const e of state.evidence) items.push({ at: e.created_at, kind: 'Detection', text: `Alert: ${e.title}` });
  items.sort((x, y) => (parseTime(y.at) || 0) - (parseTime(x.at) || 0));
  const list = $('timeline');
  clear(list);
  if (!items.length) list.append(el('li', { text: 'Nothing recorded yet.' }));
  for (const item of items) {
    list.append(el('li', {}, [el('span', { className: 'when' }, [item.kind, ' · ', timeNode(item.at)]), el('span', { text: item.text })]));
  }
}

function renderActions() {
  const c = state.caseDetail;
  const investigator = canInvestigate();
  $('actions-readonly').hidden = investigator;
  $('actions-forms').hidden = !investigator;
  if (!investigator) return;
  const assignee = $('assign-form').elements.assignee_user_id;
  assignee.replaceChildren(el('option', { text: 'Unassigned', attrs: { value: '' } }),
    ...state.assignees.map((person) => el('option', { text: `${person.display_name} (${person.role})`, attrs: { value: person.user_id } })));
  assignee.value = c.assignee_user_id || '';
  const propose = $('propose-form');
  propose.hidden = !(canRespond() && c.status !== 'closed');
  const active = state.devices.filter((device) => device.status === 'active');
  const target = propose.elements.device_id;
  target.replaceChildren(...active.map((device) => el('option', { text: `${device.display_name} (${device.device_id})`, attrs: { value: device.device_id } })));
  const linked = state.evidence.find((row) => row.device && active.some((d) => d.device_id === row.device.device_id));
  if (linked) target.value = linked.device.device_id;
  propose.querySelector('button[type="submit"]').disabled = active.length === 0;
}

function selectTab(name) {
  for (const tab of ['evidence', 'timeline', 'actions']) {
    const selected = tab === name;
    $(`tab-${tab}`).setAttribute('aria-selected', String(selected));
    $(`panel-${tab}`).hidden = !selected;
  }
}

async function reloadAfterAction() {
  await loadWorkspace();
}

async function caseAction(event, path, bodyOf, success) {
  event.preventDefault();
  const form = event.currentTarget;
  const caseId = state.selectedCaseId;
  if (!caseId) return;
  const body = bodyOf(formValues(form));
  await withBusyForm(form, async () => {
    try {
      await api('POST', `/v1/cases/${encodeURIComponent(caseId)}/${path}`, body);
      form.reset();
      toast(success);
      await reloadAfterAction();
    } catch (error) {
      toast(error.message);
    }
  });
}

async function transition(status) {
  const caseId = state.selectedCaseId;
  if (!caseId) return;
  try {
    await api('POST', `/v1/cases/${encodeURIComponent(caseId)}/transitions`, { status });
    toast(`Case moved to ${status}.`);
    await reloadAfterAction();
  } catch (error) {
    toast(error.message);
  }
}

// ---- Response review ----

const ACTION_NAMES = { isolate_endpoint: 'Isolate endpoint', release_endpoint: 'Release endpoint isolation' };

function renderResponses() {
  const list = $('response-queue');
  clear(list);
  if (!state.responses.length) list.append(el('li', { className: 'empty', text: 'No response action has been proposed.' }));
  for (const action of state.responses) {
    const button = el('button', { className: 'case-row', attrs: { type: 'button', 'data-action-id': action.action_id } }, [
      el('span', { className: 'row-title', text: `${ACTION_NAMES[action.action_type] || label(action.action_type)}: ${action.device_name || action.device_id}` }),
      el('span', { className: 'row-meta' }, [
        chip(action.status, action.status),
        el('span', { text: `Case: ${action.case_title || 'Unknown case'}` }),
        el('span', {}, [`Proposed by ${action.proposer_name} `, timeNode(action.proposed_at)]),
      ]),
    ]);
    if (action.action_id === state.selectedActionId) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => selectAction(action.action_id));
    list.append(el('li', {}, [button]));
  }
  const selected = state.responses.find((action) => action.action_id === state.selectedActionId);
  if (selected) renderReview(selected);
  else {
    state.selectedActionId = '';
    $('review-body').hidden = true;
    $('review-empty').hidden = false;
  }
}

function selectAction(actionId) {
  state.selectedActionId = actionId;
  for (const button of document.querySelectorAll('#response-queue .case-row')) {
    if (button.dataset.actionId === actionId) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
  const action = state.responses.find((row) => row.action_id === actionId);
  if (action) renderReview(action);
}

function renderReview(action) {
  $('review-empty').hidden = true;
  $('review-body').hidden = false;
  const pairs = [
    ['Action', ACTION_NAMES[action.action_type] || label(action.action_type)],
    ['Device', `${action.device_name || 'Unknown device'} (${action.device_id})`],
    ['Case', action.case_title || 'Unknown case'],
    ['Rationale', action.rationale],
    ['Status', action.status],
    ['Proposed by', action.proposer_name],
  ];
  if (action.approver_name) pairs.push(['Approved by', action.approver_name]);
  if (action.rejector_name) pairs.push(['Rejected by', action.rejector_name]);
  if (action.rejection_reason) pairs.push(['Rejection reason', action.rejection_reason]);
  if (action.result_summary) pairs.push(['Result', action.result_summary]);
  const details = $('review-details');
  clear(details);
  for (const [name, value] of pairs) details.append(el('dt', { text: name }), el('dd', { text: value }));
  details.append(el('dt', { text: 'Expires' }), el('dd', {}, [timeNode(action.expires_at)]));
  const approve = $('review-approve');
  const reject = $('review-reject');
  const reason = $('review-reason');
  const hint = $('review-hint');
  const reviewable = action.status === 'proposed' && canRespond();
  approve.hidden = !reviewable;
  reject.hidden = !reviewable;
  reason.parentElement.hidden = !reviewable;
  hint.hidden = true;
  if (action.status !== 'proposed') {
    hint.hidden = false;
    hint.textContent = `This action is ${action.status}; only proposals are reviewed.`;
  } else if (!canRespond()) {
    hint.hidden = false;
    hint.textContent = 'Only responders and administrators review proposals.';
  } else if (action.proposed_by === state.me.user_id) {
    approve.textContent = 'Another human must review';
    approve.disabled = true;
    hint.hidden = false;
    hint.textContent = 'Sign in as a different responder to review this proposal';
  } else {
    approve.textContent = 'Approve and queue for device';
    approve.disabled = false;
  }
}

async function review(decision) {
  const action = state.responses.find((row) => row.action_id === state.selectedActionId);
  if (!action) return;
  let body = {};
  if (decision === 'reject') {
    if (action.proposed_by === state.me.user_id) {
      toast('Sign in as a different responder to review this proposal');
      return;
    }
    const reason = $('review-reason').value.trim();
    if (!reason) {
      toast('A rejection reason is required');
      return;
    }
    body = { reason };
  }
  try {
    const result = await api('POST', `/v1/response-actions/${encodeURIComponent(action.action_id)}/${decision}`, body);
    $('review-reason').value = '';
    toast(decision === 'approve' ? `Approved: the action is ${result.status}.` : 'Proposal rejected.');
    await loadWorkspace();
  } catch (error) {
    toast(error.message);
  }
}

// ---- System and administration ----

async function verifyAudit() {
  try {
    state.audit = await api('GET', '/v1/audit/verify');
    renderAudit();
    toast(state.audit.valid ? `Audit chain valid: ${state.audit.entries_checked} entries checked.` : 'Audit chain verification failed.');
  } catch (error) {
    toast(error.message);
  }
}

async function saveRetention(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const days = Number(form.elements.telemetry_days.value);
  try {
    await api('PUT', '/v1/retention/policy', { telemetry_days: days });
    toast('Retention policy saved.');
    await loadWorkspace();
  } catch (error) {
    toast(error.message);
  }
}

async function applyRetention() {
  try {
    const run = await api('POST', '/v1/retention/apply', {});
    toast(`Retention removed ${run.terminal_jobs_deleted} finished jobs and ${run.unreferenced_events_deleted} unreferenced events.`);
    await loadWorkspace();
  } catch (error) {
    toast(error.message);
  }
}

async function issueGrant(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const values = formValues(form);
  await withBusyForm(form, async () => {
    try {
      const grant = await api('POST', '/v1/devices/enrollment-grants', {
        expected_device_id: values.expected_device_id.trim() || null,
        expires_in_minutes: Number(values.expires_in_minutes),
      });
      $('grant-code').textContent = grant.token;
      $('grant-expiry').textContent = `Expires ${relativeText(grant.expires_at)}${grant.expected_device_id ? ` · only for ${grant.expected_device_id}` : ''}.`;
      $('grant-output').hidden = false;
      toast('Enrollment code created. It is shown once.');
    } catch (error) {
      toast(error.message);
    }
  });
}

async function issueInvite(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const values = formValues(form);
  await withBusyForm(form, async () => {
    try {
      const invite = await api('POST', '/v1/team/invites', {
        email: values.email.trim(),
        display_name: values.display_name.trim(),
        role: values.role,
        expires_in_minutes: Number(values.expires_in_minutes),
      });
      $('invite-code').textContent = invite.token;
      $('invite-expiry').textContent = `Role ${invite.role}; expires ${relativeText(invite.expires_at)}.`;
      $('invite-output').hidden = false;
      form.elements.email.value = '';
      form.elements.display_name.value = '';
      toast('Invitation created. It is shown once.');
    } catch (error) {
      toast(error.message);
    }
  });
}

// ---- Start ----

function wire() {
  $('bootstrap-form').addEventListener('submit', bootstrap);
  $('login-form').addEventListener('submit', signIn);
  $('accept-form').addEventListener('submit', acceptInvitation);
  $('sign-out').addEventListener('click', signOut);
  $('refresh').addEventListener('click', () => loadWorkspace());
  $('recovery-done').addEventListener('click', () => {
    $('recovery-codes').textContent = '';
    $('recovery-card').hidden = true;
  });
  $('case-filters').addEventListener('submit', applyFilters);
  for (const tab of ['evidence', 'timeline', 'actions']) {
    $(`tab-${tab}`).addEventListener('click', () => selectTab(tab));
  }
  $('assign-form').addEventListener('submit', (event) => caseAction(event, 'assignment',
    (v) => ({ assignee_user_id: v.assignee_user_id || null }), 'Case ownership saved.'));
  $('note-form').addEventListener('submit', (event) => caseAction(event, 'notes',
    (v) => ({ note: v.note }), 'Note added.'));
  $('disposition-form').addEventListener('submit', (event) => caseAction(event, 'dispositions',
    (v) => ({ status: v.status, rationale: v.rationale, false_positive_reason: v.false_positive_reason.trim() || null }),
    'Disposition recorded.'));
  $('propose-form').addEventListener('submit', (event) => caseAction(event, 'response-actions',
    (v) => ({ action_type: v.action_type, device_id: v.device_id, rationale: v.rationale, expires_in_seconds: Number(v.expires_in_seconds) }),
    'Proposal created. Another person must review it.'));
  for (const button of $('transition-card').querySelectorAll('button[data-status]')) {
    button.addEventListener('click', () => transition(button.dataset.status));
  }
  $('review-approve').addEventListener('click', () => review('approve'));
  $('review-reject').addEventListener('click', () => review('reject'));
  $('verify-audit').addEventListener('click', verifyAudit);
  $('retention-form').addEventListener('submit', saveRetention);
  $('retention-apply').addEventListener('click', applyRetention);
  $('grant-form').addEventListener('submit', issueGrant);
  $('invite-form').addEventListener('submit', issueInvite);
  setInterval(renderRefreshed, 30000);
}

async function start() {
  wire();
  try {
    state.me = await api('GET', '/v1/me', undefined, { network: '' });
  } catch {
    state.me = null;
  }
  if (state.me) {
    await enterWorkspace();
    return;
  }
  try {
    const status = await api('GET', '/v1/bootstrap/status', undefined, { network: '' });
    showSignin(status.configured ? 'signin' : 'setup');
  } catch (error) {
    showSignin('signin');
    toast(error.message);
  }
}

start();
