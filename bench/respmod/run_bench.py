#!/usr/bin/python3
"""RESPMOD throughput: our ICAP service beside c-icap's echo service, same run.

Starts, on loopback ports of their own:
  - c-icap with its echo service (the reference),
  - hvicapd with the sample configuration in a private install root (as the
    end-to-end tests do), when it serves ICAP in this build,
  - icap_test_daemon, the same server with a test processor, asked through the
    URL to collect and scan every body whole ("full": the echo service's work);
then runs bench_respmod against all of them, with Squid's 4096-byte preview and
without a preview, and prints MB/s and the ratio to the echo service.

Usage: bench/respmod/run_bench.py [--build build/release] [--min-time 1.0]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
from conftest import FIXTURES_DIR, InstallRoot, free_port, port_open, wait_until  # noqa: E402

C_ICAP_MODULES = "/usr/lib/x86_64-linux-gnu/c_icap"


def start_echo(tmp: Path):
    port = free_port()
    conf = tmp / "c-icap.conf"
    conf.write_text(f"""PidFile {tmp}/c-icap.pid
CommandsSocket {tmp}/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 1
MaxServers 1
MinSpareThreads 8
MaxSpareThreads 64
ThreadsPerChild 64
MaxRequestsPerChild 0
Port 127.0.0.1:{port}
TmpDir {tmp}
DebugLevel 0
ModulesDir {C_ICAP_MODULES}
ServicesDir {C_ICAP_MODULES}
ServerLog {tmp}/c-icap-server.log
AccessLog /dev/null
Service echo srv_echo.so
""")
    proc = subprocess.Popen(["c-icap", "-N", "-f", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: port_open(port) or proc.poll() is not None, what="c-icap port")
    return proc, port


def start_test_daemon(build: Path, threads: int):
    port = free_port()
    proc = subprocess.Popen([str(build / "bin" / "icap_test_daemon"), "--port", str(port), "--threads", str(threads)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: port_open(port) or proc.poll() is not None, what="icap_test_daemon port")
    return proc, port


def start_hvicapd(root: InstallRoot, build: Path):
    """hvicapd with the sample configuration on a free port; None when it does not serve."""
    if not (build / "bin" / "hvicapd").exists():
        return None, "not built"
    root.install_sample()
    port = getattr(root, "icap_port", None)
    if port is None:  # a harness that leaves the sample's port alone
        settings = root.p("etc/trelvik/hvicap.json")
        data = json.loads(settings.read_text())
        port = free_port()
        data["icap_port"] = str(port)
        settings.write_text(json.dumps(data))
    proc = root.start([str(build / "bin" / "hvicapd"), "--foreground"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: port_open(port) or proc.poll() is not None, timeout=20, what="hvicapd port")
    except TimeoutError:
        return None, "does not listen on its ICAP port in this build"
    if proc.poll() is not None:
        return None, "exited: " + root.log()[-300:]
    return port, ""


def run(bench: Path, targets, preview: bool, min_time: float):
    env = dict(os.environ, HV_RESPMOD_TARGETS=",".join(targets), HV_RESPMOD_PREVIEW="1" if preview else "0")
    out = subprocess.run([str(bench), f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
                         env=env, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    results = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        # respmod/<target>/<size>/min_time:.../real_time/threads:N
        parts = b["name"].split("/")
        key = (parts[2], parts[-1].split(":")[1])
        results.setdefault(key, {})[parts[1]] = b
    return results


def report(title, results, names):
    print(f"\n{title}")
    header = f"{'body':>9} {'conns':>5} " + " ".join(f"{n + ' MB/s':>16}" for n in names) + "   ratio to echo"
    print(header)
    for (size, threads), row in sorted(results.items(), key=lambda kv: (int(kv[0][0][:-3]), int(kv[0][1]))):
        cells, ratios = [], []
        echo = row.get("echo", {}).get("bytes_per_second")
        for n in names:
            b = row.get(n)
            if not b or "error_message" in b:
                cells.append(f"{'error':>16}")
                continue
            mbs = b["bytes_per_second"] / 1e6
            note = "" if b.get("answered_204", 0) == 0 else f" ({b['answered_204'] / max(1, b['answered_204'] + b['answered_200']):.0%} 204)"
            cells.append(f"{mbs:>9.1f}{note:>7}")
            if n != "echo" and echo:
                ratios.append(f"{n} {b['bytes_per_second'] / echo:.2f}")
        print(f"{size:>9} {threads:>5} " + " ".join(cells) + "   " + ", ".join(ratios))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(SOURCE / "build" / "release"))
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=9, help="worker threads of the test daemon (hvicapd: 9)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    bench = build / "bench" / "bench_respmod"
    if not bench.exists():
        raise SystemExit(f"{bench} is missing: cmake --build {build} --target bench_respmod icap_test_daemon hvicapd")

    tmp = Path(tempfile.mkdtemp(prefix="hv_bench_respmod_"))
    Path("/opt/halvetra").mkdir(parents=True, exist_ok=True)
    root = InstallRoot(Path(tempfile.mkdtemp(prefix="hv-root-")))
    procs = []
    try:
        echo, echo_port = start_echo(tmp)
        procs.append(echo)
        test, test_port = start_test_daemon(build, args.threads)
        procs.append(test)
        hv_port, why = start_hvicapd(root, build)
        targets = [f"echo=127.0.0.1:{echo_port}/echo"]
        names = ["echo"]
        if hv_port:
            targets.append(f"hvicapd=127.0.0.1:{hv_port}/respmod")
            names.append("hvicapd")
        else:
            print(f"hvicapd left out: {why}")
        # "hv-rewrite" makes the test processor ask for the whole body and
        # upper-case it: the full-body path, with one pass over the body more
        # than the echo service makes.
        targets.append(f"full=127.0.0.1:{test_port}/respmod#hv-rewrite")
        names.append("full")
        report("With a 4096-byte preview (as Squid sends; a server may answer 204 after it):",
               run(bench, targets, True, args.min_time), names)
        print("  (a 204 after the preview ends the transaction without the rest of the body crossing ICAP;\n"
              "   MB/s then counts the response bytes decided per second, not bytes carried)")
        report("Without preview (every server returns the whole body):",
               run(bench, targets, False, args.min_time), names)
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        root.stop_all()
        shutil.rmtree(root.path, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
