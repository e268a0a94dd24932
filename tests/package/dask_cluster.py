"""A real Dask cluster for the batch tests: a LocalCluster of two single-threaded worker
processes, listening on the loopback interface only, closed by the fixture itself."""

import logging
import os
import signal
import time

import pytest


def _worker_pids(client):
    return client.run(os.getpid)


@pytest.fixture(scope="module")
def dask_client():
    """A client of a fresh two-worker LocalCluster on 127.0.0.1 (module scope: it starts in seconds)."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        protocol="tcp",
        dashboard_address="127.0.0.1:0",  # a free loopback port: the default one may be taken
        silence_logs=logging.ERROR,
    )
    client = distributed.Client(cluster, set_as_default=False)  # tests choose when it is current
    pids = list(_worker_pids(client).values())
    try:
        yield client
    finally:
        client.close()
        cluster.close()
        _assert_stopped(pids)


def _assert_stopped(pids, timeout=10.0):
    """The worker processes the fixture started are gone once the cluster is closed."""
    deadline = time.monotonic() + timeout
    alive = list(pids)
    while alive and time.monotonic() < deadline:
        alive = [pid for pid in alive if _running(pid)]
        time.sleep(0.05)
    assert not alive, f"worker processes {alive} still run after the cluster closed"


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie that its parent has not reaped yet is stopped
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def kill_busy_worker(client, timeout=30.0):
    """SIGKILL the worker process that is running a task (not its nanny); returns its pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        busy = [address for address, tasks in client.processing().items() if tasks]
        if busy:
            pid = _worker_pids(client)[busy[0]]
            os.kill(pid, signal.SIGKILL)
            return pid
        time.sleep(0.01)
    raise AssertionError("no worker started a task")
