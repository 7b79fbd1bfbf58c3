#!/usr/bin/env python3
"""NumPy's side of the comparison with bench/compare_bench.cc.

Each case is keyed "<op>/<size>" like the benchmark of the same expression
there, and timed the same way: the whole expression (result allocation
included) with timeit, inputs made beforehand, as many calls per repeat as
fill --min-time seconds, and the median of --repetitions repeats.

Prints JSON (or CSV with --format csv) to stdout or --out. The JSON's header
names the BLAS this process's NumPy calls, as threadpoolctl finds it loaded
(bench/compare.py puts it in the table's title).
"""

import argparse
import csv
import io
import json
import os
import platform
import re
import sys
import timeit

import numpy as np


def uniform(n, seed, lo=0.0, hi=1.0):
    return np.random.default_rng(seed).uniform(lo, hi, n)


def dominant(n):
    # Strictly diagonally dominant like the C++ side's input: off-diagonal
    # entries in [-1/n, 1/n), diagonal in [1, 1.5), so LU has no row swaps
    # and the determinant stays finite.
    a = uniform(n * n, 77, -1.0 / n, 1.0 / n).reshape(n, n)
    np.fill_diagonal(a, uniform(n, 78, 1.0, 1.5))
    return a


def cases():
    """(key, statement, setup) triples; setup returns the names the
    statement uses. Setups run lazily, one case at a time, so at most one
    case's inputs are alive."""
    out = []

    def vec(n, k):
        return uniform(n, 1000 * k + 7)

    def mat(r, c, k):
        return uniform(r * c, 5000 + k).reshape(r, c)

    large = (("1e6", 10**6), ("1e7", 10**7))
    # The machine's copy rate beside ours ("copy_split" has no NumPy form).
    for label, n in (("16384", 16384),) + large:
        out.append((f"copy/{label}", "np.copyto(b, a)", lambda n=n: {"a": vec(n, 0), "b": vec(n, 1)}))

    # The maps from where ours may start to split up to well past a core's
    # cache (ours also run inline there, as "<op>_inline", with no NumPy form).
    mid = (("16384", 16384), ("32768", 32768), ("65536", 65536), ("131072", 131072))
    for label, n in (("3", 3),) + mid + large:
        out.append((f"add/{label}", "np.add(a, b)", lambda n=n: {"a": vec(n, 0), "b": vec(n, 1)}))
        out.append((f"mul/{label}", "np.multiply(a, b)", lambda n=n: {"a": vec(n, 0), "b": vec(n, 1)}))
        out.append((f"exp/{label}", "np.exp(a)", lambda n=n: {"a": vec(n, 0)}))
        out.append((f"sqrt/{label}", "np.sqrt(a)", lambda n=n: {"a": vec(n, 0)}))
    out.append(("add_row_broadcast/1000x1000", "np.add(m, v)",
                lambda: {"m": mat(1000, 1000, 0), "v": vec(1000, 2)}))
    out.append(("fma/1e7", "a * b + c",
                lambda: {"a": vec(10**7, 0), "b": vec(10**7, 1), "c": vec(10**7, 2)}))
    into = {"add_into": "np.add(a, b, out=d)", "sub_into": "np.subtract(a, b, out=d)",
            "mul_into": "np.multiply(a, b, out=d)", "div_into": "np.divide(a, b, out=d)",
            "sqrt_into": "np.sqrt(a, out=d)", "abs_into": "np.absolute(a, out=d)",
            "neg_into": "np.negative(a, out=d)"}
    for label, n in large:
        out.append((f"clip/{label}", "np.clip(a, 0.25, 0.75)", lambda n=n: {"a": vec(n, 0)}))
        out.append((f"cumsum/{label}", "np.cumsum(a)", lambda n=n: {"a": vec(n, 0)}))
        for op, stmt in into.items():
            out.append((f"{op}/{label}", stmt, lambda n=n: {"d": vec(n, 9), "a": vec(n, 0), "b": vec(n, 1)}))
        out.append((f"concat/{label}", "np.concatenate((a, b))",
                    lambda n=n: {"a": vec(n // 2, 0), "b": vec(n // 2, 1)}))
        # Ours always copies; NumPy's reshape alone is a view.
        out.append((f"reshape/{label}", "a.reshape(n // 1000, 1000).copy()", lambda n=n: {"a": vec(n, 0), "n": n}))

    folds = {"sum": "a.sum()", "prod": "a.prod()", "mean": "a.mean()", "min": "a.min()", "max": "a.max()",
             "var": "a.var()", "std": "a.std()", "norm": "np.linalg.norm(a)", "argmin": "a.argmin()",
             "argmax": "a.argmax()"}
    for op, stmt in folds.items():
        for label, n in large:
            out.append((f"{op}/{label}", stmt, lambda n=n: {"a": vec(n, 0)}))
    out.append(("sum/16384", "a.sum()", lambda: {"a": vec(16384, 0)}))
    out.append(("sum_axis0/1000x1000", "m.sum(axis=0)", lambda: {"m": mat(1000, 1000, 0)}))
    out.append(("sum_axis1/1000x1000", "m.sum(axis=1)", lambda: {"m": mat(1000, 1000, 0)}))

    for n in (256, 1024, 2048):
        out.append((f"matmul/{n}", "a @ b", lambda n=n: {"a": mat(n, n, 0), "b": mat(n, n, 1)}))
    for r, c in ((1000, 1000), (4096, 4096), (8192, 8192), (100000, 64)):
        out.append((f"matmul_column/{r}x{c}", "a @ x", lambda r=r, c=c: {"a": mat(r, c, 0), "x": mat(c, 1, 1)}))
    out.append(("outer/2000x2000", "np.outer(x, y)", lambda: {"x": vec(2000, 0), "y": vec(2000, 1)}))
    out.append(("transpose/2000x2000", "a.T.copy()", lambda: {"a": mat(2000, 2000, 0)}))
    out.append(("trace/1000x1000", "np.trace(m)", lambda: {"m": mat(1000, 1000, 0)}))
    # Ours returns a new array; NumPy's diag of a matrix is a read-only view.
    out.append(("diag/1000x1000", "np.diag(m).copy()", lambda: {"m": mat(1000, 1000, 0)}))
    out.append(("get/1000x1000", "m[500, -3]", lambda: {"m": mat(1000, 1000, 0)}))
    out.append(("set/1000x1000", "m.__setitem__((500, -3), 0.5)", lambda: {"m": mat(1000, 1000, 7)}))

    for n in (500, 1000):
        out.append((f"inv/{n}", "np.linalg.inv(a)", lambda n=n: {"a": dominant(n)}))
        out.append((f"det/{n}", "np.linalg.det(a)", lambda n=n: {"a": dominant(n)}))
        out.append((f"solve/{n}", "np.linalg.solve(a, b)", lambda n=n: {"a": dominant(n), "b": vec(n, 3)}))

    # The elementary functions beside exp (timed with the element-wise cases
    # above): log, sin and cos by size, pow and hypot at 1e7.
    for label, n in (("16384", 16384), ("1e6", 10**6), ("1e7", 10**7)):
        for op in ("log", "sin", "cos"):
            out.append((f"{op}/{label}", f"np.{op}(a)", lambda n=n: {"a": vec(n, 0)}))
    out.append(("pow/1e7", "np.power(a, b)", lambda: {"a": vec(10**7, 0), "b": vec(10**7, 1)}))
    out.append(("hypot/1e7", "np.hypot(a, b)", lambda: {"a": vec(10**7, 0), "b": vec(10**7, 1)}))

    for label, n in large:
        out.append((f"zeros/{label}", "np.zeros(n)", lambda n=n: {"n": n}))
        out.append((f"ones/{label}", "np.ones(n)", lambda n=n: {"n": n}))
        out.append((f"full/{label}", "np.full(n, 2.5)", lambda n=n: {"n": n}))
        out.append((f"arange/{label}", "np.arange(n, dtype=np.float64)", lambda n=n: {"n": n}))
        out.append((f"linspace/{label}", "np.linspace(0.0, 1.0, n)", lambda n=n: {"n": n}))
    out.append(("eye/1000", "np.eye(1000)", lambda: {}))
    out.append(("array_from_list/1e6", "np.array(lst)", lambda: {"lst": uniform(10**6, 99).tolist()}))
    out.append(("array_from_nested/1000x1000", "np.array(lst)",
                lambda: {"lst": uniform(10**6, 98).reshape(1000, 1000).tolist()}))
    out.append(("to_list/1e6", "a.tolist()", lambda: {"a": vec(10**6, 0)}))
    out.append(("str/1e5", "str(a)", lambda: {"a": vec(10**5, 0)}))
    return out


def blas_info():
    """The BLAS libraries loaded in this process (NumPy's among them), as
    threadpoolctl reports them: name, version, kernel, threads. Reference
    BLAS is not among the libraries it knows, so an empty list means NumPy
    runs on something other than OpenBLAS, MKL or BLIS."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError as e:
        return {"error": f"threadpoolctl not importable: {e}"}
    return [i for i in threadpool_info() if i.get("user_api") == "blas"]


def time_case(stmt, names, repetitions, min_time, max_case_time):
    """Median seconds per evaluation of stmt, the calls per repeat and the
    repeats taken."""
    ns = {"np": np}
    ns.update(names)
    timer = timeit.Timer(stmt, globals=ns)
    # The first call pays for thread pools and first-touch pages; it also
    # sizes the repeats when one call already fills min_time.
    t = timer.timeit(1)
    number = 1
    while t < min_time and number < 10**9:
        # Aim a little past min_time from what the last try took.
        guess = int(number * min_time * 1.4 / t) if t > 0 else number * 10
        number = max(number * 2, min(guess, number * 100))
        t = timer.timeit(number)
    # A case whose one call takes seconds (str of a long array: its line
    # joining is quadratic when realloc cannot grow in place) gets fewer
    # repeats, so one case cannot eat the run's time.
    repeats = max(1, min(repetitions, int(max_case_time / t)))
    per_call = sorted(x / number for x in timer.repeat(repeat=repeats, number=number))
    mid = len(per_call) // 2
    median = per_call[mid] if len(per_call) % 2 else (per_call[mid - 1] + per_call[mid]) / 2
    return median, number, repeats


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repetitions", type=int, default=5)
    p.add_argument("--min-time", type=float, default=0.1, help="seconds per repeat (at least one call)")
    p.add_argument("--max-case-time", type=float, default=15.0,
                   help="seconds of repeats per case, past which fewer repeats are taken")
    p.add_argument("--filter", default="", help="only keys matching this regex")
    p.add_argument("--format", choices=("json", "csv"), default="json")
    p.add_argument("--out", default="-")
    args = p.parse_args()

    np.set_printoptions(threshold=sys.maxsize)
    results = []
    for key, stmt, setup in cases():
        if args.filter and not re.search(args.filter, key):
            continue
        median, number, repeats = time_case(stmt, setup(), args.repetitions, args.min_time, args.max_case_time)
        results.append({"name": key, "stmt": stmt, "median_s": median, "repetitions": repeats, "number": number})
        print(f"{key:32s} {median * 1e6:14.3f} us  ({stmt})", file=sys.stderr)

    if args.format == "json":
        text = json.dumps({"numpy": np.__version__, "python": platform.python_version(),
                           "repetitions_asked": args.repetitions,
                           "openblas_env": {k: v for k, v in os.environ.items() if k.startswith("OPENBLAS")},
                           "blas": blas_info(),
                           "results": results}, indent=1) + "\n"
    else:
        buf = io.StringIO()
        w = csv.writer(buf)
        w.writerow(["name", "median_s", "repetitions", "number", "stmt"])
        for r in results:
            w.writerow([r["name"], f"{r['median_s']:.9g}", r["repetitions"], r["number"], r["stmt"]])
        text = buf.getvalue()
    if args.out == "-":
        sys.stdout.write(text)
    else:
        with open(args.out, "w", newline="") as f:
            f.write(text)


if __name__ == "__main__":
    main()
