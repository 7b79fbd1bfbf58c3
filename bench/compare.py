#!/usr/bin/env python3
"""Puts the module's benchmarks (bench/compare_bench.cc) beside NumPy's
(bench/numpy_bench.py): one table of medians and their ratio, ours / NumPy,
printed and written to <out>/compare.csv, and a bar chart of the ratios on a
log scale in <out>/compare.png.

Either side is run here (--bench BINARY, --numpy SCRIPT) or read from the
JSON an earlier run wrote (--bench-json, --numpy-json). Our side runs in
this process's environment. NumPy's side is the anchor of the linear
algebra, so it runs on OpenBLAS in its own choice of kernel: its command
alone has OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset (some machines force
an older kernel set through them) and Debian's OpenBLAS folder first on the
library path (where reference BLAS is the system's libblas.so.3). The run
refuses to start when threadpoolctl does not find OpenBLAS under NumPy
(--any-blas: run anyway, with a warning in the title). The title names
NumPy's BLAS, its version, kernel and threads, and the load average before
and after the run: on a shared machine, read the ratios in its light.

With orvek-host beside the benchmark binary (or --host), one product is
computed on both sides from the same inputs before the timing, and the
title gives their largest difference against the rounding bound: a kernel
that computes wrong results shows there, and the run then ends in failure.

The "limit" column is, for the memory-bound cases, the time to move the
bytes the case declares (what it must read and write) at the copy rate
measured in the same run by the "copy" (one core) and "copy_split" (split
over the workers) cases, taken at the copy size nearest the case's bytes.
Cases that only read (matrix times column) take the read rate of the
"read" and "read_split" cases instead.

With --busy N, N processes spin on the machine while both sides run: the
table then says how each side copes with a core taken, and with
--quiet-dir (an earlier quiet run's output) how far our times moved from
the quiet ones.
"""

import argparse
import contextlib
import csv
import glob
import json
import math
import os
import re
import subprocess
import sys

# Ratios (ours / NumPy) the module aims for; shown beside the measured ones.
TARGETS = {
    "add/3": 1.0,
    "add/16384": 1.5,
    "exp/16384": 1.5,
    "sum/16384": 1.5,
    "add/1e7": 0.45,
    "sum/1e7": 0.4,
    "var/1e7": 0.2,
    "exp/1e6": 0.5,
    "log/1e6": 0.5,
    "sin/1e6": 0.7,
    "cos/1e6": 0.7,
    "exp/1e7": 0.3,
    "log/1e7": 0.3,
    "sin/1e7": 0.35,
    "cos/1e7": 0.35,
    "pow/1e7": 0.4,
    "hypot/1e7": 0.4,
    "matmul/256": 0.8,
    "matmul/1024": 0.8,
    "matmul/2048": 0.8,
    "inv/500": 1.0,
    "inv/1000": 1.0,
    "det/500": 1.0,
    "det/1000": 1.0,
    "solve/500": 1.0,
    "solve/1000": 1.0,
    "array_from_list/1e6": 1.0,
    "to_list/1e6": 0.5,
    "argmin/1e6": 1.0,
    "argmin/1e7": 1.0,
    "argmax/1e6": 1.0,
    "argmax/1e7": 1.0,
    "matmul_column/1000x1000": 1.0,
    "matmul_column/4096x4096": 1.0,
    "matmul_column/8192x8192": 1.0,
    "matmul_column/100000x64": 1.0,
    "transpose/2000x2000": 1.0,
}

_UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def bench_key(run_name):
    """'add/1e7/min_time:0.100/real_time' -> 'add/1e7': the name proper is the
    first two parts; Google Benchmark appends its settings after them."""
    return "/".join(run_name.split("/")[:2])


def keep_best(out, key, seconds, note=""):
    """Records one median for key; over several rounds the lowest stands,
    the one least disturbed by other work on the machine. An error counts
    only while the key has no timing."""
    if seconds is None:
        out.setdefault(key, (None, note))
    elif out.get(key, (None,))[0] is None or seconds < out[key][0]:
        out[key] = (seconds, note)


def read_bench(doc):
    """{key: (median seconds or None, error message or '')} from Google
    Benchmark's JSON (several rounds' runs may be concatenated in it)."""
    out = {}
    for b in doc.get("benchmarks", []):
        key = bench_key(b.get("run_name", b["name"]))
        seconds = b.get("real_time", 0) * _UNIT_SECONDS[b.get("time_unit", "ns")]
        if b.get("error_occurred"):
            keep_best(out, key, None, b.get("error_message", "error"))
        elif b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            keep_best(out, key, seconds)
        elif b.get("run_type") == "iteration" and b.get("repetitions", 1) <= 1:
            # A run without repetitions: its one timing stands in.
            keep_best(out, key, seconds)
    return out


def read_traffic(doc):
    """{key: (bytes, serial, read-only)} for the cases that declare their
    traffic."""
    out = {}
    for b in doc.get("benchmarks", []):
        median = b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median"
        if b.get("bytes") and median and not b.get("error_occurred"):
            out[bench_key(b.get("run_name", b["name"]))] = (float(b["bytes"]), bool(b.get("serial", 0)),
                                                             bool(b.get("read", 0)))
    return out


# The cases that measure the machine's rates, and whether each only reads.
RATE_CASES = {"copy": False, "copy_split": False, "read": True, "read_split": True}


def limits(ours, traffic):
    """{key: seconds}: each declared case's bytes at the rate (bytes per
    second of the copy or read case of its kind, serial or split) whose size
    is nearest its own."""
    rates = []  # (bytes, serial, read-only, bytes per second)
    for key, (nbytes, serial, read) in traffic.items():
        op = key.split("/")[0]
        seconds = ours.get(key, (None,))[0]
        if op in RATE_CASES and seconds:
            rates.append((nbytes, serial, read, nbytes / seconds))
    out = {}
    for key, (nbytes, serial, read) in traffic.items():
        kind = [r for r in rates if r[1] == serial and r[2] == read]
        if not kind:
            continue
        nearest = min(kind, key=lambda r: abs(math.log(r[0] / nbytes)))
        out[key] = nbytes / nearest[3]
    return out


def read_numpy(doc):
    """{key: (median seconds, note)}; the note tells of repeats cut short."""
    out = {}
    for r in doc["results"]:
        reps = r.get("repetitions")
        short = reps is not None and reps < doc.get("repetitions_asked", reps)
        keep_best(out, r["name"], r["median_s"], f"{reps} repeat(s)" if short else "")
    return out


def run_json(cmd, env=None):
    sys.stdout.flush()
    print("+", " ".join(cmd), file=sys.stderr, flush=True)
    return json.loads(subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True, env=env).stdout)


def listed_keys(binary, flt):
    """The binary's benchmark keys, in its order."""
    cmd = [binary, "--benchmark_list_tests=true"] + ([f"--benchmark_filter={flt}"] if flt else [])
    names = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True).stdout.split()
    return list(dict.fromkeys(bench_key(n) for n in names))


def run_bench(args, flt):
    cmd = [args.bench, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}",
           "--benchmark_report_aggregates_only=true"]
    return run_json(cmd + ([f"--benchmark_filter={flt}"] if flt else []))


def run_numpy(args, flt):
    cmd = [args.python, args.numpy, f"--repetitions={args.repetitions}", f"--min-time={args.min_time}"]
    return run_json(cmd + ([f"--filter={flt}"] if flt else []), numpy_env())


# Unset for NumPy's command alone: they force a kernel set (an older one on
# some machines here), which slows a current OpenBLAS. Our side keeps them.
NUMPY_UNSET = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def numpy_env():
    """This environment for NumPy's side: NUMPY_UNSET removed, and Debian's
    OpenBLAS folders (libblas.so.3 and liblapack.so.3 of OpenBLAS) ahead on
    the library path, so NumPy loads OpenBLAS even where the system's
    libblas.so.3 is reference BLAS."""
    env = {k: v for k, v in os.environ.items() if k not in NUMPY_UNSET}
    dirs = [d for d in sorted(glob.glob("/usr/lib/*/openblas-pthread")) if os.path.exists(d + "/libblas.so.3")]
    if dirs:
        env["LD_LIBRARY_PATH"] = ":".join(dirs + ([env["LD_LIBRARY_PATH"]] if env.get("LD_LIBRARY_PATH") else []))
    return env


# The product both sides compute, on inputs the host makes and prints in
# shortest round-trip digits, so NumPy multiplies the very same numbers. 307
# is prime: no blocking of either side divides it, so edge tiles run too.
CHECK_N = 307
HOST_PRODUCT = """x = arange({nn})
a = reshape(sin(mul(x, x)), [{n}, {n}])
b = reshape(cos(mul(x, add(x, 1))), [{n}, {n}])
to_list(a)
to_list(b)
to_list(matmul(a, b))
"""
# NumPy's side of the check, in NumPy's environment: its BLAS as
# threadpoolctl sees it and, given the host's output on stdin, the largest
# difference of the products entry by entry, in units of (|A| |B|)_ij, the
# scale of the rounding error of either product.
NUMPY_PROBE = r"""
import json, sys
import numpy as np
out = {"numpy": np.__version__}
try:
    from threadpoolctl import threadpool_info
    out["blas"] = [i for i in threadpool_info() if i.get("user_api") == "blas"]
except ImportError as e:
    out["blas"] = {"error": f"threadpoolctl not importable: {e}"}
lines = sys.stdin.read().splitlines()
if lines:
    try:
        a, b, ours = (np.array(json.loads(line), dtype=np.float64) for line in lines[:3])
        if ours.shape != (a.shape[0], b.shape[1]):
            raise ValueError(f"product of shape {ours.shape}")
        scale = np.abs(a) @ np.abs(b)
        out["diff"] = float(np.max(np.abs(a @ b - ours) / np.where(scale > 0, scale, 1.0)))
    except Exception as e:  # the host printed something else than three matrices
        out["error"] = f"{type(e).__name__}: {e}: " + " | ".join(lines)[:300]
print(json.dumps(out))
"""


def probe_numpy(args):
    """{"numpy", "blas", and with a host "diff" or "error"}: NumPy's BLAS in
    NumPy's environment and the product check against ours."""
    stdin = ""
    if args.host:
        script = HOST_PRODUCT.format(n=CHECK_N, nn=CHECK_N * CHECK_N)
        try:
            host = subprocess.run([args.host, "-e", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=300)
            stdin = host.stdout if host.returncode == 0 else f"host exited with {host.returncode}: {host.stdout}"
        except (OSError, subprocess.SubprocessError) as e:
            stdin = f"host failed: {e}"
    try:
        res = subprocess.run([args.python, "-c", NUMPY_PROBE], input=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=numpy_env(), timeout=300)
        return json.loads(res.stdout) if res.returncode == 0 else {"blas": {"error": res.stderr.strip()[-300:]}}
    except (OSError, subprocess.SubprocessError, ValueError) as e:
        return {"blas": {"error": str(e)}}


def blas_line(blas):
    """(title text, whether NumPy runs on OpenBLAS) from threadpoolctl's
    entries (or an {"error": ...})."""
    if not isinstance(blas, list):
        return f"WARNING: NumPy's BLAS unknown ({(blas or {}).get('error', 'not reported')})", False
    found = [i for i in blas if i.get("internal_api") == "openblas"]
    if not found:
        others = ", ".join(f"{i.get('internal_api')} {i.get('version')}" for i in blas)
        return ("WARNING: NumPy's BLAS is not OpenBLAS but "
                + (others or "one threadpoolctl does not know (reference BLAS?)")
                + ": its linear-algebra times are no anchor"), False
    i = found[0]
    return (f"NumPy's BLAS: OpenBLAS {i.get('version')} ({i.get('threading_layer')}), "
            f"{i.get('architecture')} kernel, {i.get('num_threads')} threads"), True


def check_line(probe):
    """(title text or "", whether the products agree to rounding)."""
    n, u = CHECK_N, 2.0 ** -53
    # Each product is within gamma_n (|A| |B|)_ij of the exact one.
    bound = 2 * n * u / (1 - n * u)
    if "error" in probe:
        return f"matmul {n}x{n} check FAILED: {probe['error']}", False
    if "diff" not in probe:
        return "", True
    diff = probe["diff"]
    ok = diff <= bound
    return (f"matmul {n}x{n}: max |ours - NumPy| / (|A| |B|) = {diff:.2g}"
            + (f" (rounding allows {bound:.2g})" if ok else f" MISMATCH, beyond rounding ({bound:.2g}): one side computes wrong products")), ok


def run_interleaved(args):
    """Both sides one operation at a time, ours then NumPy's: the load other
    work puts on the machine drifts over minutes, and each pair of medians
    is then taken under much the same load. With several rounds the runs
    are concatenated; the readers keep each case's lowest median."""
    keys = listed_keys(args.bench, args.filter)
    if args.filter:
        # The copy and read rates behind the limit column come along with any filter.
        keys = [k for k in listed_keys(args.bench, "^(copy|read)") if k not in keys] + keys
    ops = {}
    for k in keys:
        ops.setdefault(k.split("/")[0], []).append(k)
    bench_doc, numpy_doc = {"benchmarks": []}, {"results": []}
    for _ in range(args.rounds):
        for op_keys in ops.values():
            flt = "^(" + "|".join(re.escape(k) for k in op_keys) + ")(/|$)"
            b, n = run_bench(args, flt), run_numpy(args, flt)
            bench_doc.setdefault("context", b.get("context", {}))
            bench_doc["benchmarks"] += b.get("benchmarks", [])
            numpy_doc.update({k: v for k, v in n.items() if k != "results"})
            numpy_doc["results"] += n["results"]
    return bench_doc, numpy_doc


def fmt_time(s):
    if s is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def rows_of(ours, numpy, limit=None, quiet=None):
    """Rows in the benchmark binary's order, then any NumPy-only keys."""
    keys = list(ours) + [k for k in numpy if k not in ours]
    limit = limit or {}
    rows = []
    for key in keys:
        op, _, size = key.partition("/")
        o, oerr = ours.get(key, (None, "not run"))
        n, nerr = numpy.get(key, (None, "not run"))
        if op in ("copy_split", "read", "read_split") and n is None:
            nerr = ""  # NumPy has no split copy, nor a bare read
        ratio = o / n if o is not None and n else None
        q = (quiet or {}).get(key, (None,))[0]
        note = "; ".join(x for x in (("ours: " + oerr) if oerr else "", ("numpy: " + nerr) if nerr else "") if x)
        rows.append({"key": key, "op": op, "size": size, "ours_s": o, "numpy_s": n, "ratio": ratio,
                     "target": TARGETS.get(key), "limit_s": limit.get(key),
                     "vs_quiet": o / q if o is not None and q else None, "note": note})
    return rows


def print_table(rows, file=sys.stdout):
    busy = any(r["vs_quiet"] is not None for r in rows)
    head = ("operation", "size", "ours (median)", "NumPy (median)", "ours/NumPy", "limit", "ours/limit") + (
        ("ours busy/quiet",) if busy else ()) + ("target",)
    body = []
    for r in rows:
        ratio = f"{r['ratio']:.3f}" if r["ratio"] is not None else "-"
        target = ""
        if r["target"] is not None:
            met = r["ratio"] is not None and r["ratio"] <= r["target"]
            target = f"<= {r['target']:g} {'ok' if met else 'MISSED'}"
        lim = r["limit_s"]
        over = f"{r['ours_s'] / lim:.2f}" if lim and r["ours_s"] is not None else ""
        line = (r["op"], r["size"], fmt_time(r["ours_s"]), fmt_time(r["numpy_s"]), ratio,
                fmt_time(lim) if lim else "", over)
        if busy:
            line += (f"{r['vs_quiet']:.2f}" if r["vs_quiet"] is not None else "",)
        body.append((line + (target,), r["note"]))
    widths = [max(len(h), *(len(b[0][i]) for b in body)) if body else len(h) for i, h in enumerate(head)]
    align = ("<", "<", ">", ">", ">", ">", ">") + ((">",) if busy else ()) + ("<",)

    def fmt(cells):
        return "  ".join(f"{c:{a}{w}}" for c, a, w in zip(cells, align, widths)).rstrip()

    print(fmt(head), file=file)
    print("  ".join("-" * w for w in widths), file=file)
    for line, note in body:
        print(fmt(line) + (f"  ({note})" if note else ""), file=file)


def write_csv(rows, path):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["operation", "size", "ours_median_s", "numpy_median_s", "ratio", "limit_s",
                    "ours_busy_over_quiet", "target", "note"])
        for r in rows:
            w.writerow([r["op"], r["size"],
                        "" if r["ours_s"] is None else f"{r['ours_s']:.9g}",
                        "" if r["numpy_s"] is None else f"{r['numpy_s']:.9g}",
                        "" if r["ratio"] is None else f"{r['ratio']:.4f}",
                        "" if r["limit_s"] is None else f"{r['limit_s']:.9g}",
                        "" if r["vs_quiet"] is None else f"{r['vs_quiet']:.4f}",
                        "" if r["target"] is None else r["target"], r["note"]])


def draw(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [r for r in rows if r["ratio"] is not None]
    if not shown:
        return False
    fig_h = 1.2 + 0.26 * len(shown)
    fig, ax = plt.subplots(figsize=(10, fig_h))
    # Top to bottom in table order.
    ys = list(range(len(shown)))[::-1]
    ratios = [r["ratio"] for r in shown]
    colors = ["#2e7d32" if x <= 1.0 else "#c62828" for x in ratios]
    # Bars grow from 1.0: left of it we are faster, right of it slower.
    ax.barh(ys, [x - 1.0 for x in ratios], left=1.0, color=colors, height=0.7)
    ax.set_xscale("log")
    lo = min(min(ratios), 1.0) / 2.5  # room for the value labels
    hi = max(max(ratios), 1.0) * 1.6
    ax.set_xlim(lo, hi)
    ax.axvline(1.0, color="black", linewidth=0.8)
    for y, r in zip(ys, shown):
        x = r["ratio"]
        ax.text(x * (1.04 if x >= 1.0 else 1 / 1.04), y, f"{x:.3g}", va="center",
                ha="left" if x >= 1.0 else "right", fontsize=7)
        if r["target"] is not None:
            ax.plot([r["target"]], [y], marker="|", color="#1565c0", markersize=11, markeredgewidth=2)
    ax.set_yticks(ys)
    ax.set_yticklabels([f"{r['op']} {r['size']}" for r in shown], fontsize=8)
    ax.set_ylim(-0.7, len(shown) - 0.3)
    ax.set_xlabel("time ours / time NumPy (log scale; < 1 is faster than NumPy)")
    ax.set_title(title, fontsize=9)
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.plot([], [], marker="|", linestyle="", color="#1565c0", markersize=11, markeredgewidth=2, label="target")
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def machine_line():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {cpu}"


def env_line():
    """The OPENBLAS_* settings of this environment and which of them NumPy's
    side runs without."""
    dropped = [f"{k}={os.environ[k]}" for k in NUMPY_UNSET if k in os.environ]
    kept = [f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("OPENBLAS") and k not in NUMPY_UNSET]
    return ((f"NumPy without {' '.join(dropped)}" if dropped else f"{' and '.join(NUMPY_UNSET)} unset for NumPy")
            + (f"; {' '.join(kept)} on both sides" if kept else ""))


@contextlib.contextmanager
def spinners(count):
    """count processes that keep one core each busy until the block ends."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = p.add_argument_group("inputs (one of each pair)")
    src.add_argument("--bench", help="the compare_bench binary to run")
    src.add_argument("--bench-json", help="its JSON output from an earlier run")
    src.add_argument("--numpy", default=os.path.join(here, "numpy_bench.py"), help="the NumPy script to run")
    src.add_argument("--numpy-json", help="its JSON output from an earlier run")
    p.add_argument("--python", default=sys.executable, help="the interpreter for the NumPy script")
    p.add_argument("--repetitions", type=int, default=5, help="repeats per case; the median is reported")
    p.add_argument("--min-time", type=float, default=0.1, help="NumPy: seconds per repeat")
    p.add_argument("--filter", default="", help="only cases whose key matches this regex")
    p.add_argument("--out", default="bench-results", help="directory for the JSON, CSV and PNG")
    p.add_argument("--rounds", type=int, default=1,
                   help="interleaved passes over all cases; each case keeps its lowest median")
    p.add_argument("--no-interleave", action="store_true",
                   help="run each side once over all cases instead of one operation at a time")
    p.add_argument("--busy", type=int, default=0, help="processes spinning beside both sides")
    p.add_argument("--quiet-dir", help="a quiet run's output directory, to set our busy times against")
    p.add_argument("--host", help="orvek-host, for the product check (default: beside --bench)")
    p.add_argument("--any-blas", action="store_true",
                   help="time NumPy even when it does not run on OpenBLAS (the title then warns)")
    args = p.parse_args()
    if not args.bench and not args.bench_json:
        p.error("give --bench or --bench-json")
    if args.host is None and args.bench:
        beside = os.path.join(os.path.dirname(args.bench), "orvek-host")
        args.host = beside if os.access(beside, os.X_OK) else None
    os.makedirs(args.out, exist_ok=True)

    probe = probe_numpy(args)
    check, check_ok = check_line(probe)
    blas, on_openblas = blas_line(probe.get("blas"))
    print(blas + (f"; {check}" if check else ""), file=sys.stderr)
    if not on_openblas and not args.numpy_json and not args.any_blas:
        sys.exit("refusing to time NumPy against it: install OpenBLAS (Debian: libopenblas0-pthread) and "
                 "threadpoolctl (python3-threadpoolctl), or pass --any-blas")

    load_before = os.getloadavg()[0]
    with spinners(args.busy):
        bench_doc, numpy_doc = run_sides(args)
    load_after = os.getloadavg()[0]
    numpy_doc["product_check"] = {k: probe[k] for k in ("diff", "error") if k in probe}
    for name, doc in (("compare_bench.json", bench_doc), ("numpy_bench.json", numpy_doc)):
        with open(os.path.join(args.out, name), "w") as f:
            json.dump(doc, f, indent=1)
    numpy_res = read_numpy(numpy_doc)
    if args.filter:
        pattern = re.compile(args.filter)
        numpy_res = {k: v for k, v in numpy_res.items() if pattern.search(k) or k.startswith("copy/")}

    ours = read_bench(bench_doc)
    quiet = None
    if args.quiet_dir:
        with open(os.path.join(args.quiet_dir, "compare_bench.json")) as f:
            quiet = read_bench(json.load(f))
    rows = rows_of(ours, numpy_res, limits(ours, read_traffic(bench_doc)), quiet)
    ctx = bench_doc.get("context", {})
    # The BLAS the timed NumPy process itself reported, where it did.
    if "blas" in numpy_doc or args.numpy_json:
        blas, on_openblas = blas_line(numpy_doc.get("blas"))
    title = (f"veduveze vs NumPy {numpy_doc.get('numpy', '?')}: median time ratio, {ctx.get('date', '')}"
             + (f", {args.busy} busy core(s)" if args.busy else "")
             + f", load average {load_before:.2f} before and {load_after:.2f} after"
             + f"\n{machine_line()}\n{blas}" + ("" if args.numpy_json else f"; {env_line()}")
             + (f"\n{check}" if check else ""))
    print()
    print(title)
    print_table(rows)
    csv_path = os.path.join(args.out, "compare.csv")
    png_path = os.path.join(args.out, "compare.png")
    write_csv(rows, csv_path)
    drew = draw(rows, png_path, title)
    print(f"\nwrote {csv_path}" + (f" and {png_path}" if drew else " (no ratios to draw)"))
    failed = [r["key"] for r in rows if r["ratio"] is None and r["op"] not in ("copy_split", "read", "read_split")]
    if failed:
        print(f"{len(failed)} case(s) without a ratio: {', '.join(failed)}", file=sys.stderr)
    if not on_openblas:
        print(blas, file=sys.stderr)
    if not check_ok:
        sys.exit(check)


def run_sides(args):
    """Both sides' JSON documents, run here or read from earlier runs."""
    if args.bench and not args.bench_json and not args.numpy_json and not args.no_interleave:
        bench_doc, numpy_doc = run_interleaved(args)
    else:
        bench_doc = numpy_doc = None
        if args.bench_json:
            with open(args.bench_json) as f:
                bench_doc = json.load(f)
        if args.numpy_json:
            with open(args.numpy_json) as f:
                numpy_doc = json.load(f)
        if bench_doc is None:
            bench_doc = run_bench(args, args.filter)
        if numpy_doc is None:
            numpy_doc = run_numpy(args, args.filter)
    return bench_doc, numpy_doc


if __name__ == "__main__":
    main()
