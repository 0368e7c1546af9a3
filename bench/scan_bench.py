#!/usr/bin/env python3
"""Times `varnholt-runtime scan` against its floor: the sqlite3 shell loading
the same events into the same `events` table through json_each, with no
detection at all. Prints events per second for both, the ratio and peak memory."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

IMAGES = ["/bin/ls", "/usr/bin/curl", "/bin/zsh", "/usr/bin/python3", "/usr/bin/git", "/usr/sbin/sysctl",
          "/usr/bin/security", "/usr/bin/osascript", "/usr/bin/find", "/bin/launchctl", "/usr/bin/ssh",
          "/Applications/Slack.app/Contents/MacOS/Slack", "/usr/bin/defaults", "/usr/bin/tmutil"]
PARENTS = ["/bin/zsh", "/bin/bash", "/sbin/launchd", "/Applications/Microsoft Word.app/Contents/MacOS/Microsoft Word",
           "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "/usr/bin/sudo"]
ARGS = ["-la /Users/shared", "-s https://updates.example.com/feed.json -o /tmp/feed.json", "-c 'echo build ok'",
        "status --porcelain", "-n kern.boottime", "find-generic-password -s github", "-e 'display dialog \"hi\"'",
        "/ -name '*.pem' -type f", "list com.apple.xpc", "deploy@build-07.internal", "read com.apple.dock",
        "listbackups", "-m pip install -r requirements.txt"]


def generate(count, seed=20261215):
    rng = random.Random(seed)
    start = 1_760_000_000
    users = ["user%03d" % i for i in range(300)]
    for i in range(count):
        ts = start + i * 0.4
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".%06dZ" % int((ts % 1) * 1e6)
        event = {"event_id": "bench-%07d" % i, "timestamp": stamp, "actor": rng.choice(users),
                 "device_id": "mac-%03d" % rng.randrange(120)}
        kind = rng.random()
        if kind < 0.80:
            image = rng.choice(IMAGES)
            event.update(event_type="process_start", attributes={
                "Image": image, "CommandLine": image.rsplit("/", 1)[-1] + " " + rng.choice(ARGS),
                "ParentImage": rng.choice(PARENTS), "pid": rng.randrange(100, 99999)})
        elif kind < 0.86:
            event.update(event_type="authentication_success", source_ip="198.51.100.%d" % rng.randrange(256),
                         attributes={"latitude": rng.uniform(-60, 60), "longitude": rng.uniform(-170, 170)})
        elif kind < 0.91:
            event.update(event_type="edge_auth_failure", source_ip="203.0.113.%d" % rng.randrange(8),
                         attributes={"path": "/login"})
        elif kind < 0.95:
            event.update(event_type="sensitive_data_access", target="finance/ledger.xlsx",
                         attributes={"bytes": rng.randrange(1, 9_000_000)})
        elif kind < 0.98:
            event.update(event_type="edge_session_use", source_ip="192.0.2.%d" % rng.randrange(16),
                         attributes={"session_id_hash": "%016x" % rng.randrange(2000)})
        else:
            event.update(event_type="endpoint_control_status", target=rng.choice(["santa", "xprotect", "osquery"]),
                         attributes={"status": rng.choice(["healthy", "healthy", "degraded", "failed"]),
                                     "installed": True, "running": rng.random() < 0.9})
        yield event


def write_inputs(count, jsonl, array):
    events = list(generate(count))
    with open(jsonl, "w") as out:
        for event in events:
            out.write(json.dumps(event, separators=(",", ":")) + "\n")
    with open(array, "w") as out:
        out.write("[" + ",".join(json.dumps(e, separators=(",", ":")) for e in events) + "]")


def timed(command, **kwargs):
    # Whatever the previous step left for the kernel to write back (the
    # generated files, the floor's database) is flushed first, so that
    # neither run pays for the other's writes.
    os.sync()
    began = time.perf_counter()
    process = subprocess.Popen(command, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - began
    code = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss / 1024.0, code


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    runtime = sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shared_rules = os.path.join(root, "..", "shared", "data", "sigma-macos")
    work = tempfile.mkdtemp(prefix="vh-bench-scan-")
    try:
        rules = os.path.join(work, "rules")
        os.mkdir(rules)
        # The shared public rules add to the packaged ones when they are there.
        folders = [f for f in (shared_rules, os.path.join(root, "data", "rules")) if os.path.isdir(f)]
        for folder in folders:
            for name in os.listdir(folder):
                if name.endswith(".yml"):
                    shutil.copy(os.path.join(folder, name), rules)
        rule_count = len(os.listdir(rules))
        jsonl = os.path.join(work, "events.jsonl")
        array = os.path.join(work, "events.json")
        # Generated in a child: a process started from this one reports at
        # least this one's peak memory as its own (Linux carries the peak
        # across fork and exec), so this process must stay small.
        generator = os.fork()
        if generator == 0:
            try:
                write_inputs(count, jsonl, array)
                os._exit(0)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(generator, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("generating the events failed")

        floor_sql = os.path.join(work, "floor.sql")
        with open(floor_sql, "w") as out:
            out.write("""
CREATE TABLE events (event_id TEXT PRIMARY KEY, event_type TEXT NOT NULL, actor TEXT NOT NULL,
                     timestamp TEXT NOT NULL, payload_json TEXT NOT NULL);
BEGIN;
INSERT INTO events SELECT json_extract(value, '$.event_id'), json_extract(value, '$.event_type'),
  json_extract(value, '$.actor'), json_extract(value, '$.timestamp'), value
  FROM json_each(readfile('%s')) WHERE true ON CONFLICT (event_id) DO NOTHING;
COMMIT;
""" % array)
        floor_db = os.path.join(work, "floor.db")
        with open(floor_sql) as script:
            floor_time, floor_mem, floor_code = timed(["sqlite3", floor_db], stdin=script)
        if floor_code != 0:
            sys.exit("floor run failed")

        scan_db = os.path.join(work, "scan.db")
        with open(os.path.join(work, "scan.out"), "w") as out:
            scan_time, scan_mem, scan_code = timed(
                [runtime, "scan", "--events", jsonl, "--rules", rules, "--database", scan_db], stdout=out)
        if scan_code not in (0, 1):
            sys.exit("scan failed with status %d" % scan_code)
        with open(os.path.join(work, "scan.out")) as result:
            alerts = len(json.load(result)["alerts"])
        stored = subprocess.run(["sqlite3", scan_db, "SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM alerts)"],
                                capture_output=True, text=True, check=True).stdout.strip()

        print("events: %d, rules: %d (+1 built-in, 4 correlations), alerts raised: %d, stored events|alerts: %s"
              % (count, rule_count, alerts, stored))
        print("floor (sqlite3 json_each insert): %.2f s, %.0f events/s, peak %.1f MiB"
              % (floor_time, count / floor_time, floor_mem))
        print("scan:                             %.2f s, %.0f events/s, peak %.1f MiB"
              % (scan_time, count / scan_time, scan_mem))
        print("ratio scan/floor: %.2f (target at most 1.50)" % (scan_time / floor_time))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
