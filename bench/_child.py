"""One fit in its own subprocess, as every benchmark here runs them: a crash
or a hang costs that entry alone."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time


def run_isolated(cmd, workdir, timeout, base, out_path):
    """Runs cmd (which writes its result to out_path as JSON) with
    OMP_NUM_THREADS=1 and the rest of this environment, killing it after
    timeout seconds: the result with `base` and the wall time added, or a
    failed status with the reason."""
    start = time.perf_counter()
    # The child's cwd is the temporary folder, so that a checkout's python/
    # folder never shadows the package unless PYTHONPATH asks for it.
    proc = subprocess.Popen(cmd, env=dict(os.environ, OMP_NUM_THREADS="1"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True, cwd=workdir)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the child leads its own group; end that group only
        proc.communicate()
        return dict(base, status="failed", wall_time=time.perf_counter() - start, error=f"timeout after {timeout:.0f} s")
    wall = time.perf_counter() - start
    if proc.returncode != 0 or not os.path.exists(out_path):
        tail = err.decode(errors="replace").strip().splitlines()[-3:]
        return dict(base, status="failed", wall_time=wall, error=f"exit {proc.returncode}: " + " | ".join(tail))
    with open(out_path) as fh:
        return dict(json.load(fh), **base, wall_time=wall)


def timed_fit(est, X, y, record):
    """Fits est on (X, y), recording the fit's wall time, or the failure
    (status and error) when it raises: whether it fitted."""
    start = time.perf_counter()
    try:
        est.fit(X, y)
    except Exception as e:  # a failed fit is a result of the benchmark, not its end
        record.update(status="failed", fit_time=time.perf_counter() - start, error=f"{type(e).__name__}: {e}")
        return False
    record["fit_time"] = time.perf_counter() - start
    return True
