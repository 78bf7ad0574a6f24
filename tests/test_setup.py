"""scripts/setup on a user's machine: the checkout's own script, driven in a
mount, PID and network namespace (tests/setup_bed.py) where apt-get,
dpkg-query and systemctl are stand-ins acting on a tree of unit links,
/usr/sbin is an overlay and a real sshd on 127.0.0.1:22 is the user's SSH
server. Nothing outside the test's folder changes; the machine's own
policy-rc.d is checked to be untouched."""
import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BED = ROOT / "tests" / "setup_bed.py"
MARKER = "# temporary: written by the receiver setup script"
TEMPORARY_POLICY = "#!/bin/sh\n%s\nexit 101\n" % MARKER


def service(cmd="/bin/sleep 600", wanted_by="multi-user.target"):
    return "[Unit]\n[Service]\nExecStart=%s\n" % cmd + ("[Install]\nWantedBy=%s\n" % wanted_by if wanted_by else "")


SOCKET = "[Socket]\nListenStream=0\n[Install]\nWantedBy=sockets.target\n"
STATIC_SOCKET = "[Socket]\nListenStream=0\n"
TARGET = "[Unit]\n"

# The archive the apt-get stand-in installs from: Debian 12's packages as
# their maintainer scripts act. "invoke" asks policy-rc.d first, as
# deb-systemd-invoke does; lvtest-helper starts its daemon whatever
# policy-rc.d says.
ARCHIVE = {
    "openssh-server": {
        "depends": ["openssh-client"],
        "units": {"ssh.service": service(), "ssh.socket": SOCKET, "rescue-ssh.target": TARGET},
        "postinst": "systemctl unmask ssh.service\nsystemctl enable ssh.service\ninvoke ssh.service\n",
    },
    "nginx-light": {"depends": ["nginx-common"]},
    "nginx-common": {"units": {"nginx.service": service()},
                     "postinst": "systemctl enable nginx.service\ninvoke nginx.service\n"},
    "tinyproxy": {"depends": ["tinyproxy-bin"], "units": {"tinyproxy.service": service()},
                  "postinst": "systemctl enable tinyproxy.service\ninvoke tinyproxy.service\n"},
    "avahi-daemon": {
        "depends": ["dbus", "lvtest-helper"],
        "units": {"avahi-daemon.service": service(), "avahi-daemon.socket": SOCKET},
        "postinst": "systemctl enable avahi-daemon.service avahi-daemon.socket\n"
                    "invoke avahi-daemon.socket\ninvoke avahi-daemon.service\n",
    },
    "lvtest-helper": {"units": {"lvtest-helper.service": service()},
                      "postinst": "systemctl enable --now lvtest-helper.service\n"},
    "dbus": {"units": {"dbus.service": service(wanted_by=None), "dbus.socket": STATIC_SOCKET},
             "postinst": "invoke dbus.service\n"},
    "mpd": {
        "units": {"mpd.service": service(), "mpd.socket": SOCKET},
        "postinst": "systemctl unmask mpd.service\nsystemctl unmask mpd.socket\n"
                    "systemctl enable mpd.service mpd.socket\ninvoke mpd.socket\n",
    },
}

# Tools only the tests use; scripts/run must install none of them.
TEST_ONLY = {"nginx-light", "mpd", "tinyproxy", "openssh-server", "avahi-daemon", "avahi-utils", "dbus", "sox",
             "flac", "dnsutils", "ffmpeg", "valgrind", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
             "python3-pytest", "python3-zeroconf", "python3-dnspython", "clang", "alsa-utils", "libasound2-dev"}
BUILD = {"build-essential", "cmake", "ninja-build", "pkg-config", "nasm", "patch", "xz-utils", "libexpected-dev",
         "libcurl4-openssl-dev", "libfmt-dev", "libssl-dev", "libicu-dev", "libasound2", "ca-certificates", "curl"}

# The machine's own policy-rc.d, as Docker images and some appliances have.
OWN_POLICY = {"content": base64.b64encode(b"#!/bin/sh\n# the machine's own\nexit 0\n").decode(), "mode": 0o750,
              "mtime": 1600000000.0}

SSHD_CONFIG = """ListenAddress 127.0.0.1
Port 22
HostKey {dir}/host_key
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AuthorizedKeysFile {dir}/authorized_keys
AllowUsers root
PasswordAuthentication no
KbdInteractiveAuthentication no
"""


def real_policy_state():
    """The real machine's policy-rc.d and anything beside it named after it."""
    sbin = pathlib.Path("/usr/sbin")
    p = sbin / "policy-rc.d"
    own = None
    if p.exists() or p.is_symlink():
        st = p.lstat()
        own = (hashlib.sha256(p.read_bytes()).hexdigest(), st.st_mode, st.st_mtime_ns, st.st_ino)
    return own, sorted(x.name for x in sbin.glob("policy-rc.d.*"))


@pytest.fixture(autouse=True)
def machine_untouched():
    before = real_policy_state()
    yield
    assert real_policy_state() == before


@pytest.fixture(scope="module")
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("the setup test bed needs root, for its mounts")
    probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--net", "true"], capture_output=True,
                           timeout=20)
    if probe.returncode != 0:
        pytest.skip("no mount, PID and network namespaces here: %s" % probe.stderr.decode().strip())
    for tool in ("/usr/sbin/sshd", "ssh", "ssh-keygen"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)


def ssh_keys(tmp_path):
    keys = tmp_path / "ssh"
    keys.mkdir()
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(keys / name)], check=True,
                       capture_output=True, timeout=30)
    (keys / "authorized_keys").write_text((keys / "client_key.pub").read_text())
    (keys / "sshd_config").write_text(SSHD_CONFIG.format(dir=keys))
    return {"key": str(keys / "client_key"),
            "service": service("/usr/sbin/sshd -D -e -f %s" % (keys / "sshd_config"))}


def run_bed(tmp_path, **config):
    """Builds the bed, runs scripts/setup in it once per entry of runs, and
    gives what the bed saw."""
    bed = tmp_path / "bed"
    bed.mkdir()
    config.setdefault("args", ["test", "--packages-only"])
    config.setdefault("archive", ARCHIVE)
    config.setdefault("lib_units", {})
    config.setdefault("runs", [{}])
    config.update(bed=str(bed), setup=str(ROOT / "scripts" / "setup"))
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                        "--mount-proc", "--net", "/usr/bin/python3", str(BED), "drive", str(path)],
                       capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert "error" not in result, result["error"] + "\n" + "\n".join(run["stderr"] for run in result["runs"])
    return result


UNIT_CHANGES = {"enable", "disable", "start", "stop", "restart", "mask", "unmask"}


def policy_of(result):
    p = result["policy"]
    return None if p is None else {"content": p["content"], "mode": p["mode"], "mtime": p["mtime"]}


def test_the_users_ssh_server_and_mpd_and_logins_are_left_alone(tmp_path, namespaces):
    """Only clang is missing: the user's SSH server and MPD, enabled and
    running, stay so; a login opened while apt-get runs stays open; a new
    login still gets in; the machine's own policy-rc.d is back."""
    ssh = ssh_keys(tmp_path)
    r = run_bed(tmp_path, ssh=ssh, missing=["clang"], login_during_install=True, own_policy=OWN_POLICY,
                lib_units={"ssh.service": ssh["service"], "ssh.socket": SOCKET, "rescue-ssh.target": TARGET,
                           "mpd.service": service("/bin/bash -c 'exec -a mpd /bin/sleep 600'"),
                           "mpd.socket": SOCKET},
                enabled=["ssh.service", "mpd.service"], running=["ssh.service", "mpd.service"],
                runs=[{"hooks": {"pause": True}}])
    # Every fact at once, so that a failure shows each fault.
    facts = {
        "apt-get": [c["args"] for c in r["apt-get"]],
        "ssh.service": r["units"]["ssh.service"],
        "ssh.socket": r["units"]["ssh.socket"][:2],
        "mpd.service": r["units"]["mpd.service"],
        "new login": r["new_login"][:2],
        "login opened during the install": r["session"],
        "unit changes": [c["args"] for c in r["systemctl"] if UNIT_CHANGES & set(c["args"])],
        "policy-rc.d during the install": r["policy_during_install"],
        "policy-rc.d": policy_of(r),
        "beside policy-rc.d": r["sbin_leftovers"],
    }
    assert facts == {
        "apt-get": [["update"], ["install", "--simulate", "--no-install-recommends", "clang"],
                    ["install", "-y", "--no-install-recommends", "--no-remove", "clang"]],
        "ssh.service": ["enabled", "active", [True]],
        "ssh.socket": ["disabled", "inactive"],
        "mpd.service": ["enabled", "active", [True]],
        "new login": [0, "new-login\n"],
        "login opened during the install": "got ping\n",
        "unit changes": [],
        "policy-rc.d during the install": [TEMPORARY_POLICY],
        "policy-rc.d": OWN_POLICY,
        "beside policy-rc.d": [],
    }, r["new_login"][2]
    assert r["runs"][0]["rc"] == 0, r["runs"][0]["stderr"]


@pytest.mark.parametrize("enabled,running", [(True, True), (False, True), (True, False)],
                         ids=["enabled-and-running", "started-by-hand", "enabled-and-stopped"])
def test_the_users_own_mpd_stays_as_it_was_when_the_package_comes(tmp_path, namespaces, enabled, running):
    """The user's own MPD, a unit of their own under /etc, while Debian's mpd
    package is among the missing: its script unmasks and enables both of its
    units and asks to start the socket. The user's service ends as it was;
    the socket, which only the install brought, is left off."""
    r = run_bed(tmp_path, missing=["mpd"], own_policy=None,
                etc_units={"mpd.service": service("/bin/bash -c 'exec -a mpd /bin/sleep 600'")},
                enabled=["mpd.service"] if enabled else [], running=["mpd.service"] if running else [])
    assert {"mpd.service": r["units"]["mpd.service"], "mpd.socket": r["units"]["mpd.socket"][:2]} == {
        "mpd.service": ["enabled" if enabled else "disabled", "active" if running else "inactive",
                        [True] if running else []],
        "mpd.socket": ["disabled", "inactive"],
    }
    assert r["runs"][0]["rc"] == 0, r["runs"][0]["stderr"]


def test_what_the_install_enabled_or_started_is_left_disabled_and_stopped(tmp_path, namespaces):
    """A fresh machine gets the test set: every unit its packages enabled or
    started, a dependency's unit and a daemon started despite policy-rc.d
    included, is disabled and stopped; units masked before (a package removed
    earlier) are masked again; the user's unit turned on meanwhile stays on."""
    r = run_bed(tmp_path, own_policy=None,
                lib_units={"user-thing.service": service()}, masked=["mpd.service", "mpd.socket"],
                user_starts_during_install=["user-thing.service"], runs=[{"hooks": {"pause": True}}])
    installed = set(r["apt-get"][-1]["args"][4:])
    assert TEST_ONLY | BUILD <= installed
    off = ["disabled", "inactive"]
    facts = {u: r["units"][u][:2] for u in r["units"]}
    facts.update({
        # lvtest-helper's daemon, started despite policy-rc.d, was stopped
        # through its unit.
        "lvtest-helper's daemon alive": r["units"]["lvtest-helper.service"][2],
        "user-thing.service": r["units"]["user-thing.service"],
        # A daemon that a package's script starts itself must not hold
        # setup's locks (descriptors 8 and 9) for as long as it runs.
        "locks held by apt-get": sorted({8, 9} & {fd for c in r["apt-get"] for fd in c["fds"]}),
        "policy-rc.d during the install": r["policy_during_install"],
        "policy-rc.d": r["policy"],
        "beside policy-rc.d": r["sbin_leftovers"],
    })
    assert facts == {
        "nginx.service": off, "tinyproxy.service": off, "avahi-daemon.service": off, "avahi-daemon.socket": off,
        "ssh.service": off, "ssh.socket": off, "lvtest-helper.service": off,
        "lvtest-helper's daemon alive": [False],
        "mpd.service": ["masked", "inactive"], "mpd.socket": ["masked", "inactive"],
        "dbus.service": ["static", "inactive"], "dbus.socket": ["static", "inactive"],
        "rescue-ssh.target": ["static", "inactive"],
        "user-thing.service": ["enabled", "active", [True]],
        "locks held by apt-get": [],
        "policy-rc.d during the install": [TEMPORARY_POLICY],
        "policy-rc.d": None,
        "beside policy-rc.d": [],
    }
    assert r["runs"][0]["rc"] == 0, r["runs"][0]["stderr"]


def test_scripts_run_installs_no_test_tools_and_no_servers(tmp_path, namespaces):
    """What scripts/run asks for on a fresh machine: the build and the
    program's needs, none of the tests' tools or servers."""
    r = run_bed(tmp_path, args=["run", "--packages-only"], own_policy=None)
    install = r["apt-get"][-1]["args"]
    assert install[:4] == ["install", "-y", "--no-install-recommends", "--no-remove"]
    assert set(install[4:]) == BUILD
    assert [c["args"] for c in r["systemctl"] if UNIT_CHANGES & set(c["args"])] == []
    assert r["policy"] is None
    assert r["runs"][0]["rc"] == 0, r["runs"][0]["stderr"]


@pytest.mark.parametrize("own,kill_at,signal,second_run", [
    # Killed once apt-get has installed everything: the next run, with
    # nothing to install, still puts the machine's own policy-rc.d back.
    (OWN_POLICY, "apt.installed", "KILL", True),
    (None, "apt.installed", "KILL", True),
    # Killed while apt-get installs: the next run sets the machine's own
    # aside again, not the temporary one, and puts it back at the end.
    (OWN_POLICY, "apt.installing", "KILL", True),
    # Interrupted: the run itself puts it back and turns off what the
    # install turned on.
    (OWN_POLICY, "apt.installed", "TERM", False),
], ids=["killed-after-install", "killed-after-install-no-policy", "killed-during-install", "terminated"])
def test_a_run_that_died_is_mended(tmp_path, namespaces, own, kill_at, signal, second_run):
    """The whole run (setup and apt-get) gets the signal while the temporary
    policy-rc.d is in place; afterwards the machine's own is back byte for
    byte (mode and time too), or there is none if there was none."""
    first = {"hooks": {"pause": kill_at == "apt.installing", "hang": kill_at == "apt.installed"},
             "kill_at": kill_at, "signal": signal}
    r = run_bed(tmp_path, missing=["nginx-light", "nginx-common"], own_policy=own,
                runs=[first, {}] if second_run else [first])
    assert r["runs"][0]["policy_at_kill"] == TEMPORARY_POLICY
    assert policy_of(r) == own
    assert r["sbin_leftovers"] == []
    # Every install, the repeated one included, ran under the temporary policy.
    assert set(r["policy_during_install"]) == {TEMPORARY_POLICY}
    if not second_run:
        assert r["units"]["nginx.service"][:2] == ["disabled", "inactive"]
    last = r["runs"][-1]
    assert last["rc"] == (0 if second_run else 143), last["stderr"]


@pytest.mark.parametrize("lock", ["{bed}/cache/lorvantine/.setup.lock", "/run/lock/lorvantine-setup.lock"],
                         ids=["same-user", "another-user"])
def test_a_setup_that_waits_for_another_says_so(tmp_path, namespaces, lock):
    """Another setup (of this user, or of another user of the machine) holds
    its lock: this one says that it waits, and goes on once the other is done."""
    r = run_bed(tmp_path, missing=["nginx-light", "nginx-common"], own_policy=None, runs=[{"held_lock": lock}])
    run = r["runs"][0]
    said = [l for l in run["said_while_held"].splitlines() if "waiting" in l]
    path = lock.format(bed=tmp_path / "bed")
    assert said == ["setup: another setup is running (it holds %s): waiting until it is done" % path], run["stderr"]
    assert [c["args"][0] for c in r["apt-get"]] == ["update", "install", "install"]
    assert run["rc"] == 0, run["stderr"]


def cached_downloads():
    base = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    d = base / "lorvantine" / "downloads"
    if not (d / "ffmpeg_9.0.2.orig.tar.xz").is_file() or not (d / "libminiaudio-dev_0.11.22+dfsg-1_all.deb").is_file():
        pytest.skip("FFmpeg's source and miniaudio are not in %s (scripts/setup downloads them)" % d)
    return str(d)


# Where the FFmpeg build would run out of room: the cache (its prefix), the
# temporary folder (its tree), or both on one small file system. The
# downloads (12 MiB) are in the cache already.
@pytest.mark.parametrize("small_fs,env,where", [
    ({"cache": 30}, {}, "{bed}/cache/lorvantine"),
    ({"tmp": 100}, {"TMPDIR": "{bed}/tmp"}, "{bed}/tmp"),
    ({"cache": 200}, {"TMPDIR": "{bed}/cache/tmp"}, "{bed}/cache/tmp and {bed}/cache/lorvantine"),
], ids=["cache", "tmpdir", "both"])
def test_a_full_disk_is_said_before_the_ffmpeg_build(tmp_path, namespaces, small_fs, env, where):
    """Nothing is missing but FFmpeg's build, and the disk has too little
    room for it: setup says so at once, as its last line, and never starts
    the build."""
    r = run_bed(tmp_path, args=["test"], missing=[], own_policy=None, small_fs=small_fs, env=env,
                downloads=cached_downloads())
    run = r["runs"][0]
    lines = run["stderr"].splitlines() or [""]
    said = re.fullmatch(r"setup: error: building FFmpeg: disk full: the build needs about \d+ MiB free in (.*), "
                        r"which ha(?:s|ve) \d+ MiB; free some space or point \S+( and \S+)? elsewhere", lines[-1])
    assert {
        "where": said and said.group(1),
        "build started": any(l.startswith("build-ffmpeg:") for l in lines),
        "rc": run["rc"],
    } == {"where": where.format(bed=tmp_path / "bed"), "build started": False, "rc": 1}, run["stderr"]
