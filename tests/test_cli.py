"""The command line of the real program: modes, usage text and exit statuses."""
import socket

import pytest

from conftest import run_cli

VERSION_LINE = "Sondrelle 1.0.0 (protocol 5)\n"


def usage(name, state_file):
    name_default = f' (default "{name}")' if name else ""
    return (
        "Sondrelle network speaker\n"
        "  -audio-device string\n"
        "    \taudio output from --list-audio-devices, auto-usb to require the first USB output, "
        "null for silence, or file:PATH to record (default \"auto\")\n"
        "  -firstboot\n"
        "    \tapply a Pi image's setup file from its boot partition and exit\n"
        "  -list-audio-devices\n"
        "    \tlist the audio outputs and exit\n"
        "  -model string\n"
        "    \tspeaker model (default \"Sondrelle\")\n"
        "  -name string\n"
        f"    \tspeaker name{name_default}\n"
        "  -port int\n"
        "    \tcontrol port (default 12345)\n"
        "  -state-file string\n"
        f"    \tdurable receiver settings (default \"{state_file}\")\n"
        "  -status\n"
        "    \tprint the running speaker's state on --port and exit\n"
        "  -version\n"
        "    \tprint the version and exit\n"
    )


HOME_ENV = {"HOME": "/srv/speaker"}
USAGE = usage(socket.gethostname(), "/srv/speaker/.lorvantine-receiver-state.json")


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["--version"], 0, VERSION_LINE, ""),
    (["-version"], 0, VERSION_LINE, ""),
    (["--version", "--status"], 0, VERSION_LINE, ""),
    (["--status", "--version"], 0, VERSION_LINE, ""),
    (["--version", "--list-audio-devices", "--firstboot"], 0, VERSION_LINE, ""),
    (["-h"], 0, "", USAGE),
    (["--help"], 0, "", USAGE),
    (["-help"], 0, "", USAGE),
    (["--port=7", "-h", "--version"], 0, "", USAGE),
    (["play"], 2, "", USAGE),
    (["--port", "1", "play"], 2, "", USAGE),
    (["play", "--version"], 2, "", USAGE),
    (["--version", "false"], 2, "", USAGE),
    (["-"], 2, "", USAGE),
    (["--", "--version"], 2, "", USAGE),
    (["--port=x"], 2, "", 'invalid value "x" for flag -port: parse error\n' + USAGE),
    (["--port", "x"], 2, "", 'invalid value "x" for flag -port: parse error\n' + USAGE),
    (["--port", "99999999999999999999"], 2, "",
     'invalid value "99999999999999999999" for flag -port: value out of range\n' + USAGE),
    # A whole number that is no port is the listener's to refuse: the
    # service fails.
    (["--port", "65536"], 1, "", "Sondrelle stopped: listen tcp: address 0.0.0.0:65536: invalid port\n"),
    (["--port=-1"], 1, "", "Sondrelle stopped: listen tcp: address 0.0.0.0:-1: invalid port\n"),
    (["--vers"], 2, "", "flag provided but not defined: -vers\n" + USAGE),
    (["--list"], 2, "", "flag provided but not defined: -list\n" + USAGE),
    (["--name"], 2, "", "flag needs an argument: -name\n" + USAGE),
])
def test_command_lines(args, status, stdout, stderr):
    r = run_cli(args, env=HOME_ENV)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)


def test_version_false_with_status_runs_the_status_client():
    r = run_cli(["--version=false", "--status", "--port", "1"], env=HOME_ENV)
    # The status client runs (not the version line), whatever it reports.
    assert "Sondrelle 1.0.0 (protocol 5)" not in r.stdout
    assert r.returncode != 0


@pytest.mark.parametrize("env,state_file", [
    ({"HOME": None}, None),
    ({"HOME": ""}, None),
    ({"HOME": "/tmp/x"}, "/tmp/x/.lorvantine-receiver-state.json"),
])
def test_state_file_default_follows_the_home_directory(env, state_file):
    r = run_cli(["-h"], env=env)
    assert r.returncode == 0
    line = [l for l in r.stderr.splitlines() if "durable receiver settings" in l][0]
    if state_file is None:
        # Without HOME the password database names the home directory.
        import pwd, os
        home = pwd.getpwuid(os.getuid()).pw_dir
        state_file = home.rstrip("/") + "/.lorvantine-receiver-state.json" if home else \
            ".lorvantine-receiver-state.json"
    assert line.endswith(f'(default "{state_file}")')
