import os
import pathlib

import pytest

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
