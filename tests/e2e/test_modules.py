"""LoadModule and LoadFile through the real binary, with the shared objects
of tests/modules: a working module, and records that must be refused."""
import signal

import pytest

from conftest import MODULES_DIR, wait_until

PROBE = "LoadModule probe_module modules/mod_probe.so\n"
STATIC = [" core_module (static)", " so_module (static)", " http_module (static)",
          " mpm_event_module (static)"]


def test_loaded_module_directive_and_hook(server_root):
    server_root.write_conf(PROBE + "ProbeValue works\n")
    result = server_root.velkord("-t", "-D", "DUMP_MODULES")
    assert result.returncode == 0, result
    # The probe's test_config hook names the loader as its predecessor, so it
    # prints after the loader's report although its own order is earlier.
    assert result.stdout_lines == (["Loaded Modules:"] + STATIC
                                   + [" probe_module (shared)", "probe: works"])


def test_directive_unknown_without_its_module(server_root):
    path = server_root.write_conf("ProbeValue works\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert f"VQ00526: Syntax error on line 1 of {path}:" in result.stderr_lines
    assert "Invalid command 'ProbeValue'" in result.stderr


def test_loading_twice_warns_once_and_loads_once(server_root):
    server_root.write_conf(PROBE + PROBE + "ProbeValue once\n")
    result = server_root.velkord("-t", "-D", "DUMP_MODULES")
    assert result.returncode == 0, result
    assert result.stdout_lines.count(" probe_module (shared)") == 1
    warnings = [l for l in result.stderr_lines if "VQ01574" in l]
    assert len(warnings) == 1
    assert warnings[0].endswith("[so:warn] [pid %s] VQ01574: module probe_module is already "
                                "loaded, skipping" % warnings[0].split("[pid ")[1].split("]")[0])


@pytest.mark.parametrize("line, message", [
    ("LoadModule so_module modules/mod_probe.so", "module so_module is built-in and can't be loaded"),
    ("LoadModule core_module modules/mod_probe.so",
     "Can't locate API module structure `core_module' in file {root}/modules/mod_probe.so: ..."),
    ("LoadModule garbled_module modules/mod_broken.so",
     "API module structure 'garbled_module' in file {root}/modules/mod_broken.so is garbled - "
     "expected signature 564b3234 but saw 12345678 - perhaps this is not an Velkor module DSO, "
     "or was compiled for a different Velkor version?"),
    ("LoadModule stale_module modules/mod_broken.so",
     "Module \"mod_stale.c\" is not compatible with this version of Velkor (found 20090101, "
     "need 20120211). Please contact the vendor for the correct version."),
    ("LoadModule text_module conf/notes.so",
     "Cannot load conf/notes.so into server: {root}/conf/notes.so: ..."),
    ("LoadFile no-such-library.so",
     "Cannot load no-such-library.so into server: no-such-library.so: ..."),
], ids=["built-in", "core-attempted", "garbled", "not-compatible", "not-a-shared-object",
        "missing-file"])
def test_refusals(server_root, line, message):
    server_root.write("conf/notes.so", "These are notes, not a shared object.\n" * 40)
    path = server_root.write_conf("Define a\n" + line + "\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1
    expected = f"velkord: Syntax error on line 2 of {path}: " + message.format(root=server_root.path)
    if expected.endswith("..."):
        # The rest is the system loader's own explanation.
        assert result.stderr.startswith(expected[:-3]), result
        assert len(result.stderr_lines) == 1
    else:
        assert result.stderr == expected + "\n"


def test_load_file_searches_the_system_path(server_root):
    # A plain name not found under the server root goes to the loader's search path.
    server_root.write_conf("LoadFile libm.so.6\n")
    result = server_root.velkord("-t")
    assert result.returncode == 0, result


def test_module_survives_a_configuration_rebuild(running_server):
    # A start reads the configuration twice (first pass, then the first
    # generation) and a restart once more: each time the module is unloaded
    # with the old configuration and loaded again with its directive.
    server = running_server(PROBE + "ProbeValue twice\n")
    server.wait_children(3)
    server.kill(signal.SIGHUP)
    wait_until(lambda: "VQ00494" in server.log_text(), what="the restart")
    wait_until(lambda: "VQ00489" in server.log_text().split("VQ00494", 1)[1],
               what="the new generation")
    assert "Invalid command" not in server.log_text()
    server.stop()


def test_show_hooks(server_root):
    server_root.write_conf(PROBE)
    env = dict(server_root.env, SHOW_HOOKS="1")
    result = server_root.velkord("-t", env=env)
    assert result.returncode == 0, result
    lines = result.stdout_lines
    assert "Registering hooks for core.c" in lines
    at = lines.index("Registering hooks for mod_probe.c")
    assert lines[at + 1] == "  Hooked test_config by mod_probe.c pre(vov_ud.c)"


def test_test_modules_are_built():
    for name in ("mod_probe.so", "mod_broken.so"):
        assert (MODULES_DIR / name).exists()
