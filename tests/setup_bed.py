"""The machine that tests/test_setup.py drives scripts/setup on: a mount, PID
and network namespace in which apt-get, dpkg-query and systemctl are stand-ins
that act out what they would do on a tree of unit links, /usr/sbin is an
overlay whose changes land in the test's folder, /run is a tmpfs with
/run/systemd/system in it, and a real sshd listens on 127.0.0.1:22.

    setup_bed.py drive CONFIG.json     run inside the namespace (as its PID 1);
                                       prints the result as JSON
    setup_bed.py stub NAME BED ARGS    a stand-in (apt-get, systemctl; dpkg-query
                                       is a shell script, DPKG_QUERY)

apt-get and systemctl log every call, as JSON lines, under BED/log. The
bed's state:
    BED/dpkg/installed      one installed package per line
    BED/dpkg/missing        if present: every package but these is installed
    BED/archive.json        package -> {"depends", "units", "postinst"}
    BED/units/lib/U         a unit file a package shipped (/lib/systemd/system)
    BED/units/etc/U         the admin's unit file, or a mask (-> /dev/null)
    BED/units/etc/T.wants/U an enabled unit's link
    BED/units/runtime/U     a mask until the next boot (/run/systemd/system)
    BED/units/active/U      a running unit; holds its main process's id
"""
# The stand-ins run for every call that setup makes: they import only what
# they use, and the rest is imported where it is needed.
import json
import os
import pathlib
import signal
import sys
import time

STUBS = ("apt-get", "dpkg-query", "systemctl")


def log_call(bed, name, args):
    with open(bed / "log" / (name + ".log"), "a") as f:
        f.write(json.dumps({"t": time.time(), "args": args, "env": os.environ.get("DEBIAN_FRONTEND"),
                            "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd"))}) + "\n")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.02)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Units:
    """The unit links tree, and what systemctl does on it."""

    def __init__(self, bed):
        root = bed / "units"
        self.lib, self.etc, self.runtime, self.active = (root / d for d in ("lib", "etc", "runtime", "active"))
        self.logs = root

    def masked(self, u):
        if (self.runtime / u).is_symlink():
            return "masked-runtime"
        p = self.etc / u
        return "masked" if p.is_symlink() and os.readlink(p) == "/dev/null" else None

    def file(self, u):
        for p in (self.etc / u, self.lib / u):
            if p.is_file() and not (p.is_symlink() and os.readlink(p) == "/dev/null"):
                return p
        return None

    def directive(self, u, key):
        p = self.file(u)
        for line in (p.read_text().splitlines() if p else []):
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def links(self, u):
        return [p for p in self.etc.glob("*.wants/" + u) if p.is_symlink()]

    def enabled(self, u):
        m = self.masked(u)
        if m:
            return m
        if not self.file(u):
            return None
        if self.links(u):
            return "enabled"
        return "disabled" if self.directive(u, "WantedBy") else "static"

    def pid(self, u):
        p = self.active / u
        if not p.exists():
            return None
        text = p.read_text().strip()
        return int(text) if text else 0

    def is_active(self, u):
        return self.pid(u) is not None

    def names(self):
        found = set()
        for d in (self.lib, self.etc):
            for p in d.iterdir():
                if not p.name.endswith(".wants"):
                    found.add(p.name)
        return sorted(found)

    def start(self, u):
        if self.masked(u):
            return "Failed to start %s: Unit %s is masked." % (u, u), 1
        if not self.file(u):
            return "Failed to start %s: Unit %s not found." % (u, u), 5
        if self.is_active(u):
            return "", 0
        cmd = self.directive(u, "ExecStart")
        pid = ""
        if cmd:
            import shlex
            import subprocess
            with open(self.logs / (u + ".out"), "ab") as out:
                pid = str(subprocess.Popen(shlex.split(cmd), stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                           start_new_session=True, close_fds=True).pid)
            with open(self.logs / "started", "a") as f:
                f.write("%s %s\n" % (u, pid))
        (self.active / u).write_text(pid)
        return "", 0

    def stop(self, u):
        """Ends the main process only, as KillMode=process does: an SSH
        login's own processes outlive the server's."""
        pid = self.pid(u)
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_for(lambda: not alive(pid), 20, "%s to stop" % u)
        (self.active / u).unlink(missing_ok=True)
        return "", 0

    def enable(self, u):
        if self.masked(u):
            return "Failed to enable unit: Unit file %s is masked." % u, 1
        p = self.file(u)
        if not p:
            return "Failed to enable unit: Unit file %s does not exist." % u, 1
        target = self.directive(u, "WantedBy")
        if target:
            wants = self.etc / (target + ".wants")
            wants.mkdir(exist_ok=True)
            if not (wants / u).is_symlink():
                (wants / u).symlink_to(p)
        return "", 0

    def disable(self, u):
        if not self.file(u) and not self.masked(u):
            return "Failed to disable unit: Unit file %s does not exist." % u, 1
        for p in self.links(u):
            p.unlink()
        return "", 0

    def mask(self, u, runtime):
        d = self.runtime if runtime else self.etc
        if (d / u).exists() and not (d / u).is_symlink():
            return "Failed to mask unit: File %s already exists." % (d / u), 1
        if not (d / u).is_symlink():
            (d / u).symlink_to("/dev/null")
        return "", 0

    def unmask(self, u):
        for d in (self.etc, self.runtime):
            if (d / u).is_symlink() and os.readlink(d / u) == "/dev/null":
                (d / u).unlink()
        return "", 0


def systemctl(bed, args):
    units = Units(bed)
    opts = {a for a in args if a.startswith("-")}
    words = [a for a in args if not a.startswith("-")]
    known = {"--quiet", "-q", "--no-pager", "--no-legend", "--now", "--runtime", "--system", "--"}
    if opts - known or not words:
        print("systemctl stand-in: unsupported: %s" % args, file=sys.stderr)
        return 1
    verb, names = words[0], words[1:]
    if verb == "list-unit-files":
        if "--no-legend" not in opts:
            print("UNIT FILE STATE PRESET")
        for u in units.names():
            print("%s %s enabled" % (u, units.enabled(u)))
        return 0
    if verb == "daemon-reload":
        return 0
    if verb == "is-enabled":
        rc = 0
        for u in names:
            state = units.enabled(u)
            if state is None:
                # systemd 252 prints nothing on stdout for such a unit.
                print("Failed to get unit file state for %s: No such file or directory" % u, file=sys.stderr)
                return 1
            print(state)
            rc = rc or (0 if state in ("enabled", "static") else 1)
        return rc
    if verb == "is-active":
        rc = 0
        for u in names:
            print("active" if units.is_active(u) else "inactive")
            rc = rc or (0 if units.is_active(u) else 3)
        return rc
    actions = {
        "start": units.start, "stop": units.stop, "enable": units.enable, "disable": units.disable,
        "unmask": units.unmask, "mask": lambda u: units.mask(u, "--runtime" in opts),
    }
    if verb not in actions or not names:
        print("systemctl stand-in: unsupported: %s" % args, file=sys.stderr)
        return 1
    rc = 0
    for u in names:
        message, code = actions[verb](u)
        if code == 0 and "--now" in opts and verb in ("enable", "disable", "mask"):
            message, code = (units.start if verb == "enable" else units.stop)(u)
        if message:
            print(message, file=sys.stderr)
        rc = rc or code
    return rc


def is_installed(bed, p):
    """Named in dpkg/installed, or, where the bed names only the missing
    packages (dpkg/missing), not named there."""
    if p in (bed / "dpkg" / "installed").read_text().split():
        return True
    missing = bed / "dpkg" / "missing"
    return missing.exists() and p not in missing.read_text().split()


# dpkg-query is asked about many packages at once or one at a time, so it is
# a shell script: the same rule as is_installed.
DPKG_QUERY = r"""#!/bin/sh
bed=%s
installed() {
    grep -qxF -- "$1" "$bed/dpkg/installed" ||
        { [ -f "$bed/dpkg/missing" ] && ! grep -qxF -- "$1" "$bed/dpkg/missing"; }
}
[ "$1" = -W ] || { echo "dpkg-query stand-in: unsupported: $*" >&2; exit 2; }
format=$2
shift 2
[ "$1" != -- ] || shift
rc=0
for p in "$@"; do
    if ! installed "$p"; then
        echo "dpkg-query: no packages found matching $p" >&2
        rc=1
    elif [ "$format" = '-f=${Package}\t${db:Status-Abbrev}\n' ]; then
        printf '%%s\tii \n' "$p"
    elif [ "$format" = '-f=${db:Status-Abbrev}' ]; then
        printf 'ii '
    else
        echo "dpkg-query stand-in: unsupported: $format" >&2
        exit 2
    fi
done
exit $rc
"""


# What deb-systemd-invoke does before it starts a unit: ask policy-rc.d.
POSTINST_HELPERS = r"""
invoke() {
    rc=0
    [ ! -x /usr/sbin/policy-rc.d ] || /usr/sbin/policy-rc.d "$1" start || rc=$?
    if [ $rc = 0 ] || [ $rc = 104 ]; then systemctl start "$1"; fi
}
"""


def apt_get(bed, args):
    words = [a for a in args if not a.startswith("-")]
    if words == ["update"]:
        return 0
    opts = set(args) - set(words)
    if words[:1] == ["install"] and opts == {"--simulate", "--no-install-recommends"}:
        # The plan: what would be unpacked; the archive conflicts with nothing.
        for p in words[1:]:
            if not is_installed(bed, p):
                print("Inst %s (1.0 Debian:12 [amd64])" % p)
        return 0
    if words[:1] != ["install"] or opts != {"-y", "--no-install-recommends", "--no-remove"}:
        print("apt-get stand-in: unsupported: %s" % args, file=sys.stderr)
        return 100
    hooks = json.loads((bed / "hooks.json").read_text())
    policy = pathlib.Path("/usr/sbin/policy-rc.d")
    with open(bed / "log" / "policy-during-install", "a") as f:
        f.write(json.dumps(policy.read_text() if policy.exists() else None) + "\n")
    if hooks.get("pause"):
        (bed / "apt.installing").touch()
        wait_for((bed / "apt.go").exists, 60, "the test to go on")
    archive = json.loads((bed / "archive.json").read_text())
    units = Units(bed)
    done = set()

    def install(p):
        if p in done or is_installed(bed, p):
            return
        done.add(p)
        entry = archive.get(p, {})
        for dep in entry.get("depends", []):
            install(dep)
        for name, text in entry.get("units", {}).items():
            (units.lib / name).write_text(text)
        with open(bed / "dpkg" / "installed", "a") as f:
            f.write(p + "\n")
        if entry.get("postinst"):
            import subprocess
            subprocess.run(["sh", "-ec", POSTINST_HELPERS + entry["postinst"]], check=True, timeout=60)

    for p in words[1:]:
        install(p)
    if hooks.get("hang"):
        (bed / "apt.installed").touch()
        time.sleep(120)
    return 0


def stub(name, bed, args):
    bed = pathlib.Path(bed)
    log_call(bed, name, args)
    return {"apt-get": apt_get, "systemctl": systemctl}[name](bed, args)


# --- the driver, inside the namespace -----------------------------------------

def driver_imports():
    global base64, fcntl, select, shlex, shutil, stat, subprocess
    import base64
    import fcntl
    import select
    import shlex
    import shutil
    import stat
    import subprocess

def sh(*cmd):
    subprocess.run(cmd, check=True, timeout=30, stdin=subprocess.DEVNULL)


def mounts():
    """Mount point -> file system type, as this namespace sees them."""
    found = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            found[left.split()[4]] = right.split()[0]
    return found


def build_machine(bed, config):
    """The mounts that keep every change inside the bed, checked before the
    script under test may run."""
    if os.getpid() != 1:
        raise RuntimeError("not the first process of a PID namespace of its own")
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True, timeout=20).stdout
    if [l.split(":")[1].strip() for l in links.splitlines()] != ["lo"]:
        raise RuntimeError("not in a network namespace of its own: %s" % links)
    sh("ip", "link", "set", "lo", "up")
    sh("mount", "-t", "tmpfs", "tmpfs", "/run")
    for d, mode in (("/run/systemd/system", 0o755), ("/run/lock", 0o1777), ("/run/sshd", 0o755)):
        os.makedirs(d)
        os.chmod(d, mode)
    # The overlay's own layers on a tmpfs: the test's folder may itself be
    # on an overlay (a container's), which cannot hold them.
    sbin = bed / "sbin"
    sbin.mkdir()
    sh("mount", "-t", "tmpfs", "tmpfs", str(sbin))
    for d in ("upper", "work"):
        (sbin / d).mkdir()
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=/usr/sbin,upperdir=%s,workdir=%s" % (sbin / "upper", sbin / "work"), "/usr/sbin")
    for name in STUBS:
        wrapper = bed / "stubs" / name
        wrapper.parent.mkdir(exist_ok=True)
        if name == "dpkg-query":
            wrapper.write_text(DPKG_QUERY % shlex.quote(str(bed)))
        else:
            wrapper.write_text("#!/bin/sh\nexec /usr/bin/python3 -S %s stub %s %s \"$@\"\n" %
                               (shlex.quote(__file__), name, shlex.quote(str(bed))))
        wrapper.chmod(0o755)
        sh("mount", "--bind", str(wrapper), "/usr/bin/" + name)

    # Checks: nothing below may reach the machine's own files.
    seen = mounts()
    if seen.get("/usr/sbin") != "overlay" or seen.get("/run") != "tmpfs":
        raise RuntimeError("the overlay over /usr/sbin or the tmpfs over /run is not in place: %s" % seen)
    for name in STUBS:
        found = shutil.which(name, path=os.environ["PATH"])
        if not found or pathlib.Path(found).read_bytes() != (bed / "stubs" / name).read_bytes():
            raise RuntimeError("%s is not the stand-in here: %s" % (name, found))
    probe = pathlib.Path("/usr/sbin/.lv-bed-probe")
    probe.write_text("probe")
    if not (sbin / "upper" / probe.name).exists():
        raise RuntimeError("a file written to /usr/sbin did not land in the overlay")
    probe.unlink()

    # File systems of a given size (MiB), as a nearly full disk leaves them,
    # and the downloads already in the cache.
    for d, mib in config.get("small_fs", {}).items():
        (bed / d).mkdir(parents=True)
        sh("mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", str(bed / d))
    if config.get("downloads"):
        shutil.copytree(config["downloads"], bed / "cache" / "lorvantine" / "downloads")

    # The machine as the user left it.
    for d in ("log", "dpkg", "units/lib", "units/etc", "units/runtime", "units/active"):
        (bed / d).mkdir(parents=True)
    (bed / "dpkg" / "installed").write_text("".join(p + "\n" for p in config.get("installed", [])))
    if config.get("missing") is not None:
        (bed / "dpkg" / "missing").write_text("".join(p + "\n" for p in config["missing"]))
    (bed / "archive.json").write_text(json.dumps(config["archive"]))
    units = Units(bed)
    for name, text in config["lib_units"].items():
        (units.lib / name).write_text(text)
    # The admin's own units, as a daemon built from source installs them.
    for name, text in config.get("etc_units", {}).items():
        (units.etc / name).write_text(text)
    for name in config.get("masked", []):
        units.mask(name, False)
    for name in config.get("enabled", []):
        assert units.enable(name)[1] == 0, name
    for name in config.get("running", []):
        assert units.start(name)[1] == 0, name
    policy = pathlib.Path("/usr/sbin/policy-rc.d")
    own = config.get("own_policy")
    if own is None:
        policy.unlink(missing_ok=True)
    else:
        policy.write_bytes(base64.b64decode(own["content"]))
        policy.chmod(own["mode"])
        os.utime(policy, (own["mtime"], own["mtime"]))
    return units


def ssh_command(config, command):
    ssh = config["ssh"]
    return ["ssh", "-F", "none", "-i", ssh["key"], "-p", "22", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10",
            "root@127.0.0.1", command]


def read_line(pipe, timeout):
    if not select.select([pipe], [], [], timeout)[0]:
        return None
    return pipe.readline().decode(errors="replace")


def open_session(config):
    """An SSH login that stays open, as the user's second terminal would."""
    session = subprocess.Popen(ssh_command(config, "echo ready; read x; echo got $x"), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if read_line(session.stdout, 30) != "ready\n":
        raise RuntimeError("the SSH login during the install did not open")
    return session


def run_setup(config, env, bed, on_pause=None, kill_when=None, kill_signal="KILL", held_lock=None):
    """Runs the checkout's scripts/setup; on_pause runs while the apt-get
    stand-in waits; kill_when names the file on whose appearance the whole
    run gets kill_signal, as from a terminal or the OOM killer (KILL);
    held_lock, a lock file that another setup holds until this one has said
    that it waits (or 20 s have passed)."""
    for f in ("apt.installing", "apt.go", "apt.installed"):
        (bed / f).unlink(missing_ok=True)
    holder = None
    if held_lock:
        pathlib.Path(held_lock).parent.mkdir(parents=True, exist_ok=True)
        holder = open(held_lock, "a+")
        fcntl.flock(holder, fcntl.LOCK_EX)
    # Standard error goes to a file, so that what setup says while it waits
    # can be read before it ends.
    err_path = bed / "log" / "setup.err"
    with open(err_path, "wb") as err_file:
        proc = subprocess.Popen([config["setup"], *config["args"]], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err_file, start_new_session=True)
    killed = None
    said_while_held = None
    held_until = time.monotonic() + 20
    deadline = time.monotonic() + 120
    while proc.poll() is None and time.monotonic() < deadline:
        if holder and (b"waiting" in err_path.read_bytes() or time.monotonic() > held_until):
            said_while_held = err_path.read_text(errors="replace")
            holder.close()
            holder = None
        elif kill_when and killed is None and (bed / kill_when).exists():
            policy = pathlib.Path("/usr/sbin/policy-rc.d")
            killed = policy.read_text() if policy.exists() else "none"
            os.killpg(proc.pid, getattr(signal, "SIG" + kill_signal))
        elif on_pause and (bed / "apt.installing").exists() and not (bed / "apt.go").exists():
            on_pause()
            (bed / "apt.go").touch()
        time.sleep(0.02)
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    if holder:
        said_while_held = err_path.read_text(errors="replace")
        holder.close()
    out, _ = proc.communicate(timeout=30)
    return {"rc": proc.returncode, "stdout": out.decode(errors="replace"),
            "stderr": err_path.read_text(errors="replace"), "policy_at_kill": killed,
            "said_while_held": said_while_held}


def drive(config_path):
    driver_imports()
    config = json.loads(pathlib.Path(config_path).read_text())
    bed = pathlib.Path(config["bed"])
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(bed / "home"), "XDG_CACHE_HOME": str(bed / "cache"),
           "LANG": "C.UTF-8"}
    env.update({k: v.format(bed=bed) for k, v in config.get("env", {}).items()})
    (bed / "home").mkdir()
    session = None
    result = {"runs": []}
    try:
        units = build_machine(bed, config)
        if "TMPDIR" in env:
            os.makedirs(env["TMPDIR"], exist_ok=True)
        if config.get("ssh"):
            wait_for(lambda: "Server listening" in (units.logs / "ssh.service.out").read_text(), 30,
                     "sshd to listen")

        def during_install():
            nonlocal session
            if config.get("login_during_install"):
                session = open_session(config)
            for u in config.get("user_starts_during_install", []):
                units.enable(u)
                units.start(u)

        for step in config["runs"]:
            (bed / "hooks.json").write_text(json.dumps(step.get("hooks", {})))
            held = step.get("held_lock")
            result["runs"].append(run_setup(config, env, bed, on_pause=during_install, kill_when=step.get("kill_at"),
                                            held_lock=held and held.format(bed=bed),
                                            kill_signal=step.get("signal", "KILL")))

        # Each unit: is-enabled, is-active, and whether every main process it
        # ever had is still alive (the latest first).
        started = {}
        f = units.logs / "started"
        for line in (f.read_text().splitlines() if f.exists() else []):
            u, pid = line.split()
            started.setdefault(u, []).insert(0, alive(int(pid)))
        result["units"] = {u: [units.enabled(u) or "not-found", "active" if units.is_active(u) else "inactive",
                               started.get(u, [])] for u in units.names()}
        policy = pathlib.Path("/usr/sbin/policy-rc.d")
        if policy.exists() or policy.is_symlink():
            st = policy.lstat()
            result["policy"] = {"content": base64.b64encode(policy.read_bytes()).decode(),
                                "mode": stat.S_IMODE(st.st_mode), "mtime": st.st_mtime}
        else:
            result["policy"] = None
        result["sbin_leftovers"] = sorted(p.name for p in pathlib.Path("/usr/sbin").glob("policy-rc.d.*"))
        if config.get("ssh"):
            login = subprocess.run(ssh_command(config, "echo new-login"), capture_output=True, text=True,
                                   timeout=30, stdin=subprocess.DEVNULL)
            result["new_login"] = [login.returncode, login.stdout, login.stderr]
        if session:
            try:
                session.stdin.write(b"ping\n")
                session.stdin.flush()
                result["session"] = read_line(session.stdout, 20)
            except BrokenPipeError:
                result["session"] = "broken pipe"
        for name in ("systemctl", "apt-get"):
            f = bed / "log" / (name + ".log")
            result[name] = [json.loads(l) for l in f.read_text().splitlines()] if f.exists() else []
        f = bed / "log" / "policy-during-install"
        result["policy_during_install"] = [json.loads(l) for l in f.read_text().splitlines()] if f.exists() else []
    except Exception as e:  # reported to the test, which fails with it
        result["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if session:
            session.kill()
    print(json.dumps(result))
    # Leaving ends the namespace: as its first process goes, the kernel kills
    # every daemon the stand-ins started, and the mounts go with it.
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "stub":
        sys.exit(stub(sys.argv[2], sys.argv[3], sys.argv[4:]))
    sys.exit(drive(sys.argv[2]))
