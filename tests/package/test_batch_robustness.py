"""decompose_many where things go wrong around it: little shared memory, several callers,
daemonic and forked processes, pools of several sizes, killed workers, Ctrl-C, dropped results.

Every case checks the outcome: the results equal the serial engine's (itself checked against
decompose in test_batch.py), the call ends with a clear error, or nothing is left behind.
"""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import psutil
import pytest

import quorel
from batch_workers import PERIOD, engine_trends, fleet, is_daemon, serial_trends
from series_fixtures import ROOT

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build", "python", "tests/package")))


def run_script(code, *, prefix=(), timeout=180):
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=ENV, timeout=timeout)


def pool_workers():
    """The worker processes of this process's pool: the children of its fork server, or
    spawned children."""
    workers = []
    for child in psutil.Process().children():
        command = " ".join(child.cmdline())
        if "multiprocessing.forkserver" in command:
            workers += child.children()
        elif "spawn_main" in command:
            workers.append(child)
    return workers


# ---------------------------------------------------------------------------------------------
# The cases


def case_small_dev_shm():
    """A private 64 MiB /dev/shm, as common containers have: results larger than it still come."""
    if os.geteuid() != 0 or not os.path.exists("/usr/bin/unshare"):
        pytest.skip("needs root and unshare to mount a private /dev/shm")
    script = """
        import numpy as np, quorel, shutil
        from batch_workers import fleet
        assert shutil.disk_usage("/dev/shm").total <= 64 * 2**20
        if __name__ == "__main__":
            data = fleet(6000, 730)  # 4 rows of parts: 134 MiB
            serial = quorel.decompose_many(data, "std", period=7, engine="serial")
            for engine in ("auto", "threads", "processes"):
                got = quorel.decompose_many(data, "std", period=7, engine=engine, n_jobs=2)
                assert np.array_equal(got.residual, serial.residual), engine
            print("ok")
    """
    mount = "mount --make-private /dev/shm 2>/dev/null; mount -t tmpfs -o size=64m tmpfs /dev/shm && exec \"$@\""
    code = textwrap.dedent(script)
    done = subprocess.run(["unshare", "-m", "--propagation", "unchanged", "sh", "-c", mount, "sh", sys.executable,
                           "-c", code], capture_output=True, text=True, env=ENV, timeout=300)
    if "mount:" in done.stderr and done.returncode != 0:
        pytest.skip(f"cannot mount a private /dev/shm here: {done.stderr.strip()}")
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stderr[-3000:]


def case_two_threads_at_once():
    data = fleet(40)
    want = {"std": serial_trends(data, "std", period=PERIOD), "ssa": serial_trends(data, "ssa", period=PERIOD)}
    got = {}

    def call(name, method, engine):
        got[name] = (method, quorel.decompose_many(data, method, engine=engine, n_jobs=2, chunk_size=3,
                                                   period=PERIOD).trend)

    callers = [threading.Thread(target=call, args=args) for args in
               [("a", "ssa", "threads"), ("b", "std", "processes"), ("c", "ssa", "processes"), ("d", "std", "threads")]]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(timeout=120)
    assert len(got) == 4
    for method, trend in got.values():
        np.testing.assert_array_equal(trend, want[method])


def case_inside_a_daemonic_worker():
    import multiprocessing

    data = fleet(12)
    want = serial_trends(data, "ma")
    with multiprocessing.get_context("spawn").Pool(1) as pool:  # its workers are daemonic
        assert pool.apply_async(is_daemon).get(timeout=60)
        for engine in ("processes", "auto"):
            got = pool.apply_async(engine_trends, (data, "ma", engine)).get(timeout=120)
            np.testing.assert_array_equal(got, want)


def case_inside_a_dask_worker():
    distributed = pytest.importorskip("distributed")
    data = fleet(12)
    want = serial_trends(data, "ma")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        got = client.submit(engine_trends, data, "ma", "processes").result(timeout=120)
    np.testing.assert_array_equal(got, want)


def _running(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def _still_running(pids, timeout):
    """Those of ``pids`` still running (zombies are not) after up to ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    alive = [pid for pid in pids if _running(pid)]
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        alive = [pid for pid in alive if _running(pid)]
    return alive


def case_forked_child():
    """A child forked while the pool is up starts a pool of its own, which ends with it."""
    data = fleet(10)
    want = serial_trends(data, "ma")
    np.testing.assert_array_equal(engine_trends(data, "ma", "processes"), want)  # the pool is up
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            signal.alarm(120)  # a child that hangs ends
            got = quorel.decompose_many(data, "ma", engine="processes", n_jobs=2).trend
            code = 0 if np.array_equal(got, want) else 2
            started = [p.pid for p in psutil.Process().children(recursive=True)]
            os.write(write_end, " ".join(map(str, started)).encode())
        except BaseException as exc:
            print(f"forked child: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        finally:
            os._exit(code)  # no clean-up: as if it were killed
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        started = [int(p) for p in pipe.read().split()]
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert len(started) >= 2  # its workers at least
    left = _still_running(started, timeout=5.0)
    for leftover in left:
        os.kill(leftover, signal.SIGKILL)
    assert not left, f"the forked child's processes {left} outlived it"
    np.testing.assert_array_equal(engine_trends(data, "ma", "processes"), want)  # the parent's pool still works


CALLER = """
    import threading, time
    import psutil, quorel
    from batch_workers import fleet
    if __name__ == "__main__":
        data = fleet(400, 1500)
        work = dict(period=7, solver="exact", engine="processes", n_jobs=2)
        threading.Thread(target=quorel.decompose_many, args=(data, "ssa"), kwargs=work, daemon=True).start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            below = psutil.Process().children(recursive=True)
            # the fork server, the resource tracker and two busy workers
            if len(below) >= 4 and sum(p.cpu_percent(0.1) > 0 for p in below) >= 2:
                break
        print(" ".join(str(p.pid) for p in below), flush=True)
        time.sleep(120)
"""


def _caller_killed(signum):
    """A caller killed while its pool works: every process it started ends within 5 s."""
    caller = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CALLER)], stdout=subprocess.PIPE, text=True,
                              env=ENV)
    started = []
    try:
        started = [int(p) for p in caller.stdout.readline().split()]
        assert len(started) >= 4, started
        caller.send_signal(signum)
        caller.wait(timeout=30)
        left = _still_running(started, timeout=5.0)
        assert not left, [f"{pid}: {' '.join(psutil.Process(pid).cmdline())}" for pid in left]
    finally:
        caller.kill()
        caller.wait()
        caller.stdout.close()
        for pid in _still_running(started, timeout=0):
            os.kill(pid, signal.SIGKILL)


def case_caller_killed_by_sigkill():
    _caller_killed(signal.SIGKILL)


def case_caller_killed_by_sigterm():
    _caller_killed(signal.SIGTERM)


def case_several_n_jobs_leave_one_pool(monkeypatch=None):
    from quorel import _batch_engines

    data = fleet(12)
    for n_jobs in (1, 3, 2, 2, 3):
        quorel.decompose_many(data, "ma", engine="processes", n_jobs=n_jobs)
    assert len(pool_workers()) <= 3
    # An idle pool ends by itself.
    original = _batch_engines.POOL_IDLE_SECONDS
    _batch_engines.POOL_IDLE_SECONDS = 0.5
    try:
        quorel.decompose_many(data, "ma", engine="processes", n_jobs=2)
        deadline = time.monotonic() + 30
        while pool_workers() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not pool_workers()
    finally:
        _batch_engines.POOL_IDLE_SECONDS = original


def _run_in_thread(data, **options):
    outcome = {}

    def run():
        try:
            outcome["trend"] = quorel.decompose_many(data, "ssa", period=PERIOD, solver="exact", **options).trend
        except Exception as exc:  # checked by the case
            outcome["error"] = exc

    runner = threading.Thread(target=run)
    runner.start()
    return runner, outcome


def case_a_worker_killed_mid_run():
    """Its chunk runs again in a new pool; the results are complete."""
    data = fleet(60, 1500)
    runner, outcome = _run_in_thread(data, engine="processes", n_jobs=2, chunk_size=2)
    deadline = time.monotonic() + 60
    while len(pool_workers()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    pool_workers()[0].kill()
    runner.join(timeout=300)
    assert "error" not in outcome, outcome.get("error")
    np.testing.assert_array_equal(outcome["trend"], serial_trends(data, "ssa", period=PERIOD, solver="exact"))


def case_workers_killed_again_and_again():
    """A chunk whose worker dies on its second try too: a clear error naming it and the cause."""
    data = fleet(60, 1500)
    runner, outcome = _run_in_thread(data, engine="processes", n_jobs=2, chunk_size=2)
    while runner.is_alive():
        for worker in pool_workers():
            worker.kill()
        time.sleep(0.2)
    message = str(outcome.get("error"))
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert message.startswith("engine='processes' lost the worker running series "), message
    assert "a worker was killed (SIGKILL; the system does this when memory runs out)." in message


CTRL_C = """
    import os, signal, threading, time
    import numpy as np, quorel
    from batch_workers import fleet
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if __name__ == "__main__":
        data = fleet(400, 1500)
        threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            quorel.decompose_many(data, "ssa", period=7, solver="exact", engine="{engine}", n_jobs=2)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        small = fleet(6)
        got = quorel.decompose_many(small, "ssa", period=7, engine="{engine}", n_jobs=2).trend
        want = quorel.decompose_many(small, "ssa", period=7, engine="serial").trend
        print("usable" if np.array_equal(got, want) else "broken", flush=True)
"""


def case_ctrl_c_then_a_second_call_threads():
    done = run_script(CTRL_C.replace("{engine}", "threads"))
    assert done.stdout.split() == ["interrupted", "usable"], done.stderr[-3000:]


def case_ctrl_c_then_a_second_call_processes():
    done = run_script(CTRL_C.replace("{engine}", "processes"))
    assert done.stdout.split() == ["interrupted", "usable"], done.stderr[-3000:]


def case_nothing_kept_after_the_result_is_dropped():
    import tracemalloc

    data = fleet(2000, 730)  # 4 rows of parts: 45 MB
    me = psutil.Process()
    for engine in ("serial", "threads", "processes"):
        options = {"engine": engine, "n_jobs": None if engine == "serial" else 2}
        quorel.decompose_many(data, "std", period=PERIOD, **options)  # pools and imports in place
        gc.collect()
        descriptors = me.num_fds()
        tracemalloc.start()
        try:
            held = []
            for _ in range(4):
                result = quorel.decompose_many(data, "std", period=PERIOD, **options)
                assert result.trend.shape == data.shape
                del result
                gc.collect()
                held.append(tracemalloc.get_traced_memory()[0])
        finally:
            tracemalloc.stop()
        # What stays is far below one result (a pool's queue keeps its last message until the
        # next), and does not grow from call to call.
        assert held[-1] < 4 * data.nbytes / 10, (engine, held)
        assert held[-1] - held[0] < 2**16, (engine, held)
        assert me.num_fds() <= descriptors, engine


CASES = {name[len("case_"):]: case for name, case in dict(globals()).items() if name.startswith("case_")}


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")  # the forked child's case
@pytest.mark.parametrize("case", list(CASES))
def test_robustness(request, case):
    if case == "a_worker_killed_mid_run" and os.environ.get("QUOREL_TEST_INSTALLED") == "1":
        # Known: with the OpenBLAS of NumPy's wheels a pool worker's exact SVD differs from the
        # caller's in the last bit (not with Debian's OpenBLAS).
        request.applymarker(pytest.mark.xfail(reason="a pool worker's exact SVD differs by 1 ulp with the wheels' OpenBLAS", strict=False))
    CASES[case]()
