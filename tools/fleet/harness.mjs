// What the journey scripts (tests/browser, tests/acceptance) share: the
// skip convention ctest understands, numbered steps with cleanups that run
// whatever happened, and a collector that speaks to the appliance the way
// an enrolled Mac does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import https from 'node:https';

import { waitFor } from './lib.mjs';

// ctest reports a script that exits with this status as skipped (the tests
// are registered with SKIP_RETURN_CODE 77), not failed.
export const SKIP = 77;

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIP);
}

// One journey: steps run in order and stop at the first failure; cleanups
// (browsers, the appliance) run afterwards newest first, so that what was
// started last is stopped first. A failing cleanup fails the journey too:
// an appliance that does not stop cleanly is a fault of its own.
export function journey() {
  const cleanups = [];
  let passed = 0;
  return {
    cleanups,

    async step(name, body) {
      process.stdout.write(`- ${name} ... `);
      await body();
      passed += 1;
      console.log('ok');
    },

    // `onFailure` may add to the report before the count (a log tail);
    // `summary` is appended to the count of a passing run.
    async run(main, { onFailure = () => {}, onSuccess = () => {}, summary = '' } = {}) {
      let failure = null;
      try {
        await main();
      } catch (error) {
        failure = error;
      }
      for (const cleanup of cleanups.reverse()) {
        try {
          await cleanup();
        } catch (error) {
          failure = failure || error;
        }
      }
      if (failure) {
        console.log('FAILED');
        console.error(failure);
        onFailure();
        console.log(`${passed} passed, 1 failed`);
        process.exit(1);
      }
      onSuccess();
      console.log(`${passed} passed, 0 failed${summary}`);
    },
  };
}

// A collector: the enrollment claim and HMAC-signed requests, verifying the
// appliance's certificate. Requests go to 127.0.0.1 under the name
// localhost, so that the certificate is checked against the name the
// browser uses. `raw` is the answer as it came over the wire (headers and
// body), for checks that a secret appears nowhere in it.
export class Collector {
  constructor(port, ca) {
    this.port = port;
    this.ca = ca;
    this.credential = null;
  }

  request(method, target, body, headers = {}) {
    const payload = body === undefined ? '' : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const request = https.request({
        host: '127.0.0.1', port: this.port, servername: 'localhost', ca: this.ca, method,
        path: target,
        headers: {
          host: `localhost:${this.port}`, 'content-type': 'application/json',
          'content-length': Buffer.byteLength(payload), ...headers,
        },
      }, (answer) => {
        let text = '';
        answer.setEncoding('utf8');
        answer.on('data', (chunk) => { text += chunk; });
        answer.on('end', () => {
          let parsed;
          try { parsed = JSON.parse(text); } catch { parsed = text; }
          resolve({ status: answer.statusCode, body: parsed, headers: answer.headers,
            raw: JSON.stringify(answer.headers) + text });
        });
      });
      request.on('error', reject);
      request.end(payload);
    });
  }

  // The signature covers the path without its query, as the collector
  // signs it.
  signed(method, target, body) {
    const payload = body === undefined ? '' : JSON.stringify(body);
    const timestamp = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    const nonce = crypto.randomBytes(16).toString('hex');
    const canonical = [method, target.split('?')[0], timestamp, nonce,
      crypto.createHash('sha256').update(payload).digest('hex')].join('\n');
    const signature = crypto.createHmac('sha256', this.credential.credential_secret)
      .update(canonical).digest('hex');
    return this.request(method, target, body, {
      'x-varnholt-credential-id': this.credential.credential_id,
      'x-varnholt-timestamp': timestamp,
      'x-varnholt-nonce': nonce,
      'x-varnholt-signature': signature,
    });
  }
}

// `varnholt-runtime standalone serve` with the given appliance arguments on
// 127.0.0.1:`port`, stopped by a cleanup that also requires a clean exit on
// SIGTERM. Resolves once it listens; `log()` is everything it printed so far.
export async function serveStandalone({ runtime, appliance, port, tls, cleanups, onStop = () => {} }) {
  const server = spawn(runtime, [
    'standalone', 'serve', ...appliance, '--host', '127.0.0.1', '--port', String(port),
    '--tls-certificate', tls.cert, '--tls-private-key', tls.key,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  server.stdout.on('data', (chunk) => { output += chunk; });
  server.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  cleanups.push(async () => {
    if (server.exitCode === null) server.kill('SIGTERM');
    const { code, signal } = await exited;
    onStop(output);
    assert.equal(code, 0, `the appliance stops cleanly on SIGTERM (signal ${signal})\n${output}`);
  });
  await waitFor(() => output.includes('listening on'), 60_000, () => `serve did not start:\n${output}`);
  return { log: () => output };
}
