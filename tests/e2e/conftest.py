"""Shared fixtures for the end-to-end tests.

The tests run the real binaries of a build tree: VK_BUILD_DIR names it
(the Makefile sets it to build/test); programs are in its bin/ directory.
"""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VK_BUILD_DIR", REPO / "build" / "test"))
BIN_DIR = BUILD_DIR / "bin"


def binary(name):
    """Path of a built program; a test whose program is not built fails."""
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def run(args, input=None, env=None, timeout=30, cwd=None):
    """Run a program to completion and return the CompletedProcess (bytes)."""
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run(args, input=input, capture_output=True, env=env,
                          timeout=timeout, cwd=cwd)


@pytest.fixture
def sanitizer_env():
    """Environment for sanitized binaries: fail loudly on any report."""
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env
