import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import field_forms

REPO = pathlib.Path(__file__).resolve().parents[2]


def native_library_path():
    """The built _native.abi3.so: KELVORA_NATIVE_LIB, else the first on the package path."""
    env = os.environ.get("KELVORA_NATIVE_LIB")
    if env:
        return pathlib.Path(env)
    import kelvora._native as native

    return pathlib.Path(native.__file__)


@pytest.fixture(scope="session")
def native():
    import kelvora._native as native

    return native


@pytest.fixture
def Dataset(native):
    return native.Dataset


# --- a dataset per field form --------------------------------------------------------------------


@pytest.fixture(scope="module", params=sorted(field_forms.FORMS))
def field_form(request, native, tmp_path_factory):
    """The dataset of each field form of field_forms.FORMS on a file:// store, built once per
    module; tests that use it only read."""
    return field_forms.build(native, request.param, tmp_path_factory.mktemp("form"))


# --- stores -----------------------------------------------------------------------------------


@pytest.fixture(params=["memory", "file"])
def backend(request, tmp_path):
    """Each test once over an in-memory store and once over a new directory store."""
    return "memory://" if request.param == "memory" else f"file://{tmp_path}/store"


@pytest.fixture
def file_backend(tmp_path):
    """A new directory store, whose files the test may read or change."""
    return f"file://{tmp_path}/store"


def peer_python():
    """An interpreter that can run the moto peer, or None."""
    candidates = [os.environ.get("KELVORA_PEER_PYTHON"), shutil.which("python3"), sys.executable]
    for exe in candidates:
        if exe and subprocess.run([exe, "-c", "import moto, boto3"], capture_output=True).returncode == 0:
            return exe
    return None


@pytest.fixture(scope="module")
def moto_url():
    """(http:// base URL of a bucket, access key id, secret) on a moto S3 server on 127.0.0.1."""
    exe = peer_python()
    if exe is None:
        pytest.skip("no interpreter with moto for the S3 peer")
    peer = subprocess.Popen(
        [exe, str(REPO / "tests/connector_http/moto_peer.py"), "noauth"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(peer.stdout.readline()), daemon=True)
    reader.start()
    reader.join(90)
    if not line or not line[0].strip():
        peer.kill()
        pytest.fail("the moto peer did not start")
    port, key_id, secret, bucket = line[0].split()
    yield f"http://127.0.0.1:{port}/{bucket}/", key_id, secret
    peer.stdin.close()
    try:
        peer.wait(10)
    except subprocess.TimeoutExpired:
        peer.kill()
        peer.wait()


@pytest.fixture
def s3_url(moto_url, monkeypatch):
    """The peer's bucket URL, with the connector's credentials in the environment."""
    url, key_id, secret = moto_url
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", key_id)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", secret)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    return url
