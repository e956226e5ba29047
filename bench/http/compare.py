"""velkord (shipped and tuned configuration) against nginx, lighttpd and
h2o under wrk, scenario by scenario (bench/http/scenarios/*.py), in
interleaved rounds; TLS scenarios against nginx only, under h2load.
Run through compare.sh; docs/benchmarks.md explains the settings and
the columns.
"""
import os
import pathlib
import re
import runpy
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpbench  # noqa: E402
from httpbench import fail  # noqa: E402

DEFAULTS = {"connections": 64, "headers": [], "velkord": "", "nginx": "", "lighttpd": "",
            "h2o": "", "status": 200, "setup": None, "tls": None}
# TLS scenarios: "full" handshakes only (no session cache, no tickets) or
# "resume" (both on, and a reconnecting client resumes).
TLS_MODES = (None, "full", "resume")
TLS_PEERS = ("nginx",)
UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def load_scenarios(wanted):
    scenarios = []
    for path in sorted(httpbench.SCENARIO_DIR.glob("*.py")):
        values = runpy.run_path(str(path))
        scenario = dict(DEFAULTS)
        scenario.update({k: v for k, v in values.items() if k in DEFAULTS or k in ("name", "title", "path")})
        for key in ("name", "title", "path"):
            if key not in scenario:
                fail(f"{path.name} sets no {key}")
        if scenario["tls"] not in TLS_MODES:
            fail(f"{path.name}: tls is one of {TLS_MODES}")
        scenarios.append(scenario)
    names = [s["name"] for s in scenarios]
    if len(set(names)) != len(names):
        fail(f"two scenarios share a name: {names}")
    if wanted:
        unknown = set(wanted) - set(names)
        if unknown:
            fail(f"unknown scenarios {sorted(unknown)}; known: {names}")
        scenarios = [s for s in scenarios if s["name"] in wanted]
    return scenarios


def parse_wrk(text):
    """wrk's report -> requests, rate, p99 in ms, socket errors, non-2xx/3xx answers."""
    done = re.search(r"^\s*(\d+) requests in ", text, re.M)
    rate = re.search(r"^Requests/sec:\s*([0-9.]+)", text, re.M)
    p99 = re.search(r"^\s*99(?:\.000)?%\s+([0-9.]+)(us|ms|s|m)\s*$", text, re.M)
    if not (done and rate and p99):
        raise ValueError("no request count, rate or 99th percentile in wrk's output:\n" + text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {"requests": int(done.group(1)), "rate": float(rate.group(1)),
            "p99": float(p99.group(1)) * UNITS_MS[p99.group(2)],
            "socket_errors": sum(int(v) for v in errors.groups()) if errors else 0,
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def parse_h2load(text, log):
    """h2load's report and its per-request log -> the figures of parse_wrk."""
    finished = re.search(r"^finished in ([0-9.]+)(us|ms|s|m), ([0-9.]+) req/s", text, re.M)
    counts = re.search(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", text, re.M)
    codes = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text, re.M)
    if not (finished and counts and codes):
        raise ValueError("no duration, request counts or status codes in h2load's output:\n" + text)
    # Each line: start (us since the epoch), status, microseconds to the end.
    times = sorted(int(line.split("\t")[2]) for line in log.splitlines() if line.count("\t") == 2)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] / 1000.0 if times else float("nan")
    done = int(counts.group(3))
    ok = int(codes.group(1)) + int(codes.group(2))
    return {"requests": done, "rate": float(finished.group(3)), "p99": p99,
            "socket_errors": int(counts.group(5)) + int(counts.group(6)) + int(counts.group(7)),
            "non2xx": done - ok}


def h2load_argv(layout, server, scenario, requests, log=None):
    # A count, not -D: h2load's timed runs do not end when the server
    # closes each connection.
    argv = ["h2load", "--h1", "-t", str(layout.wrk_threads), "-c", str(scenario["connections"]),
            "-n", str(requests)]
    if log:
        argv += ["--log-file", str(log)]
    for header in scenario["headers"]:
        argv += ["-H", header]
    return argv + [server.url(scenario["path"])]


def h2load_warmup(layout, server, scenario, warmup, seconds):
    """Warm the server up and size its runs: the requests it answers in
    `seconds` at the rate of the warm-up, within bounds."""
    requests = max(scenario["connections"] * 20, 2000)
    for _ in range(2):
        done = subprocess.run(h2load_argv(layout, server, scenario, requests),
                              capture_output=True, text=True, timeout=120)
        rate = re.search(r"^finished in .*, ([0-9.]+) req/s", done.stdout, re.M)
        if done.returncode != 0 or not rate:
            fail(f"h2load failed against {server.label}:\n{done.stdout}{done.stderr}")
        rate = float(rate.group(1))
        if requests >= rate * warmup:
            break
        requests = int(rate * warmup)
    server.h2load_requests = min(max(int(rate * seconds), 1000), 10_000_000)


def run_h2load(layout, server, scenario, seconds):
    log = server.work / "h2load.log"
    argv = h2load_argv(layout, server, scenario, server.h2load_requests, log)
    before = httpbench.cpu_seconds(server.pid)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 3 + 60)
    cpu = httpbench.cpu_seconds(server.pid) - before
    if done.returncode != 0:
        fail(f"h2load failed against {server.label}:\n{done.stdout}{done.stderr}")
    run = parse_h2load(done.stdout, log.read_text() if log.exists() else "")
    log.unlink(missing_ok=True)
    if run["socket_errors"] or run["non2xx"]:
        lines = [line for line in done.stdout.splitlines() if line.startswith(("requests:", "status codes:"))]
        print(f"  {server.label}, h2load: " + "; ".join(lines), flush=True)
    run["cpu"] = cpu
    return run


def run_client(layout, server, scenario, seconds):
    argv = ["wrk", "-t", str(layout.wrk_threads), "-c", str(scenario["connections"]),
            "-d", f"{seconds}s", "--latency"]
    for header in scenario["headers"]:
        argv += ["-H", header]
    argv.append(server.url(scenario["path"]))
    if scenario["tls"]:
        run = run_h2load(layout, server, scenario, seconds)
    else:
        before = httpbench.cpu_seconds(server.pid)
        done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 3 + 60)
        cpu = httpbench.cpu_seconds(server.pid) - before
        if done.returncode != 0:
            fail(f"wrk failed against {server.label}:\n{done.stdout}{done.stderr}")
        run = parse_wrk(done.stdout)
        run["cpu"] = cpu
    cpu = run["cpu"]
    run["cpu_us"] = cpu * 1e6 / run["requests"] if run["requests"] else float("nan")
    # Answers of another class than the scenario expects count as errors.
    wrong = run["non2xx"] if scenario["status"] < 300 else run["requests"] - run["non2xx"]
    run["errors"] = run["socket_errors"] + wrong
    return run


def probe(server, scenario, sizes, show=True):
    """The scenario's URL answers as it should before anything is timed;
    over TLS, sessions resume exactly when the scenario says so."""
    answer = httpbench.fetch(server.port, scenario["path"], scenario["headers"], tls=bool(scenario["tls"]))
    status, names, length = answer[:3]
    if scenario["tls"]:
        tries = 4
        resumed = httpbench.resumptions(server.port, scenario["path"], tries)
        wanted = tries if scenario["tls"] == "resume" else 0
        if resumed != wanted:
            fail(f"{server.label} resumed {resumed} of {tries} TLS sessions, not {wanted}")
        if show:
            print(f"  {server.label}: {answer[5]}, {resumed} of {tries} reconnections resumed", flush=True)
    if status != scenario["status"]:
        fail(f"{server.label} answered {scenario['path']} with {status}, not {scenario['status']}:\n"
             f"{server.log_text()}")
    expected = sizes.get(scenario["path"].lstrip("/").split("?")[0])
    if status == 200 and expected is not None and length != expected:
        fail(f"{server.label} sent {length} bytes of {scenario['path']}, not {expected}")
    return names


def summary(runs):
    return {"rate": statistics.median(r["rate"] for r in runs),
            "p99": statistics.median(r["p99"] for r in runs),
            "cpu_us": statistics.median(r["cpu_us"] for r in runs),
            "errors": sum(r["errors"] for r in runs)}


def best_peer(results):
    peers = {k: v for k, v in results.items() if not k.startswith("velkord")}
    if not peers:
        return None
    return max(peers, key=lambda k: peers[k]["rate"])


def print_scenario(scenario, servers, results):
    print(f"\n{scenario['title']}  ({scenario['path']}, {scenario['connections']} connections"
          + "".join(f", {h}" for h in scenario["headers"]) + ")")
    print(f"  {'server':<22} {'req/s':>10} {'p99 ms':>9} {'errors':>7} {'cpu us/req':>11}")
    servers = [s for s in servers if s.name in results]
    for server in servers:
        r = results[server.name]
        print(f"  {server.label:<22} {r['rate']:>10.0f} {r['p99']:>9.2f} {r['errors']:>7} {r['cpu_us']:>11.1f}")
    best = best_peer(results)
    if best:
        for server in servers:
            if server.name.startswith("velkord"):
                r, b = results[server.name], results[best]
                print(f"  {server.label} / best peer ({best}): rate {r['rate'] / b['rate']:.2f}, "
                      f"cpu per request {r['cpu_us'] / b['cpu_us']:.2f}")
    sys.stdout.flush()


def print_markdown(scenarios, servers, table):
    labels = [s.label for s in servers]
    velkords = [s for s in servers if s.name.startswith("velkord")]
    head = labels + [f"{s.label} / best" for s in velkords]
    print("\nrequests/s (median; socket errors and wrong answers in parentheses), "
          "then p99 latency and CPU time per request:\n")
    print("| scenario | " + " | ".join(head) + " |")
    print("|---" * (len(head) + 1) + "|")
    for scenario in scenarios:
        results = table[scenario["name"]]
        cells = []
        for s in servers:
            r = results.get(s.name)
            if r is None:
                cells.append("-")
                continue
            cells.append(f"{r['rate']:.0f}" + (f" ({r['errors']} errors)" if r["errors"] else ""))
        best = best_peer(results)
        for s in velkords:
            cells.append(f"{results[s.name]['rate'] / results[best]['rate']:.2f}"
                         if best and s.name in results else "-")
        print(f"| {scenario['title']} | " + " | ".join(cells) + " |")
    for key, what, digits in (("p99", "p99 ms", 2), ("cpu_us", "cpu us/req", 1)):
        print()
        print(f"| scenario, {what} | " + " | ".join(labels) + " |")
        print("|---" * (len(labels) + 1) + "|")
        for scenario in scenarios:
            results = table[scenario["name"]]
            print(f"| {scenario['title']} | "
                  + " | ".join(f"{results[s.name][key]:.{digits}f}" if s.name in results else "-"
                               for s in servers) + " |")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    build = pathlib.Path(os.environ.get("VK_BUILD_DIR", httpbench.REPO / "build" / "release"))
    seconds = int(os.environ.get("VK_BENCH_SECONDS", "10"))
    rounds = int(os.environ.get("VK_BENCH_ROUNDS", "3"))
    warmup = int(os.environ.get("VK_BENCH_WARMUP", "2"))
    wanted = [w for w in re.split(r"[\s,]+", os.environ.get("VK_BENCH_SCENARIOS", "")) if w]
    scenarios = load_scenarios(wanted)
    tools = ["wrk", "taskset", "cmake"]
    if any(s["tls"] for s in scenarios):
        tools += ["h2load", "openssl"]
    httpbench.check_tools(*tools)
    layout = httpbench.Layout()
    layout.pin_client()
    httpbench.stop_on_signals()

    with tempfile.TemporaryDirectory(prefix="vk-compare-") as tmp:
        work = pathlib.Path(tmp)
        docroot = httpbench.prepare(work, build)
        all_servers = httpbench.make_servers(work, docroot, layout, httpbench.server_argument())
        cert = httpbench.make_certificate(work) if any(s["tls"] for s in scenarios) else None
        servers = all_servers
        if not servers:
            fail("no server to run")
        print(layout.describe())
        print(f"wrk: -t{layout.wrk_threads}, {seconds} s per run after a {warmup} s warm-up, "
              f"median of {rounds} interleaved rounds; load average at the start: {loadavg()}", flush=True)
        table, velkord_errors = {}, []
        shown_headers = False
        for scenario in scenarios:
            if scenario["setup"]:
                scenario["setup"](docroot)
            sizes = {p.name: p.stat().st_size for p in docroot.iterdir() if p.is_file()}
            servers = all_servers
            if scenario["tls"]:
                servers = [s for s in all_servers if s.name.startswith("velkord") or s.name in TLS_PEERS]
                left = [s.label for s in all_servers if s not in servers]
                if left:
                    print(f"note: {', '.join(left)} left out of {scenario['name']}: "
                          f"TLS scenarios compare with {', '.join(TLS_PEERS)} only", flush=True)
            tls = httpbench.Tls(*cert, resume=scenario["tls"] == "resume") if scenario["tls"] else None
            for server in all_servers:
                server.tls = tls
            runs = {s.name: [] for s in servers}
            try:
                for server in servers:
                    snippet = scenario["velkord"] if server.name.startswith("velkord") else scenario[server.name]
                    server.start(snippet)
                    names = probe(server, scenario, sizes)
                    if not shown_headers:
                        print(f"  {server.label} answers with: {', '.join(names)}")
                    if scenario["tls"]:
                        h2load_warmup(layout, server, scenario, warmup, seconds)
                    elif warmup:
                        subprocess.run(["wrk", "-t", str(layout.wrk_threads), "-c", str(scenario["connections"]),
                                        "-d", f"{warmup}s", server.url(scenario["path"])]
                                       + [a for h in scenario["headers"] for a in ("-H", h)],
                                       capture_output=True, timeout=warmup * 3 + 60)
                shown_headers = True
                for _ in range(rounds):
                    for server in servers:
                        runs[server.name].append(run_client(layout, server, scenario, seconds))
                for server in servers:
                    if server.name.startswith("velkord"):
                        probe(server, scenario, {}, show=False)
                        if any(r["errors"] for r in runs[server.name]):
                            velkord_errors.append(f"{server.label}: {scenario['name']}")
            finally:
                for server in servers:
                    server.stop()
            table[scenario["name"]] = {name: summary(r) for name, r in runs.items()}
            print_scenario(scenario, servers, table[scenario["name"]])
        print_markdown(scenarios, all_servers, table)
        print(f"\nload average at the end: {loadavg()}")
    if velkord_errors:
        print("velkord had socket errors or wrong answers in: " + "; ".join(velkord_errors))
        sys.exit(1)


if __name__ == "__main__":
    main()
