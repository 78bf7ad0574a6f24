"""Shared fixtures of the end-to-end tests: the built program and its runs."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def binary_path():
    path = os.environ.get("LV_BINARY")
    if not path:
        pytest.skip("LV_BINARY is not set (scripts/test sets it)")
    return path


@pytest.fixture(scope="session")
def binary():
    return binary_path()


def run_cli(args, env=None, timeout=20, cwd=None):
    """Runs the program to completion with a time bound."""
    full_env = dict(os.environ)
    if env is not None:
        full_env.update(env)
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
    return subprocess.run([binary_path(), *args], capture_output=True, text=True,
                          timeout=timeout, env=full_env, cwd=cwd, stdin=subprocess.DEVNULL)
