"""A Debian 12 machine for setup's own tests: a minimal bookworm tree with
systemd installed and never booted, made by debootstrap from the mirror that
this machine's apt names, and kept in the cache as a tarball so that it is
made once (<cache>/lorvantine/debian-tree-<key>.tar.gz, the key a hash of
everything that made it).

    debian_tree.py make DIR TARBALL MIRROR  (as the first process of mount and
                                         PID namespaces of its own) debootstrap
                                         into a tmpfs on DIR and pack the tree
    debian_tree.py drive CONFIG.json     (likewise) unpack the tree into a tmpfs
                                         on the config's bed,
                                         mount /proc, /sys, a /dev of its own and
                                         the checkout (read-only) in it, run the
                                         checkout's scripts/setup there with
                                         chroot, print what changed as JSON

Every mount is in the namespace, so it goes, with every process started in
the tree, when its first process ends; nothing of the machine's own changes
but the cache. apt in the tree reaches the mirror over the machine's network.
"""
import fcntl
import hashlib
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUITE = "bookworm"
VARIANT = "minbase"
# systemd as the init system, as every Debian 12 machine but a container
# has it; sudo for a user who may not use it.
INCLUDE = ("systemd", "systemd-sysv", "sudo")
# Bump when the way the tree is made changes in a way the key does not show.
RECIPE = 1
TREE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "lorvantine"


def mirror():
    """The mirror that apt already uses for bookworm, as setup finds it."""
    r = subprocess.run(["bash", "-c", 'source "$1" && mirror_uri', "bash", str(ROOT / "scripts" / "setup")],
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    return r.stdout.strip() if r.returncode == 0 else None


def tarball_for(mirror_uri):
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "debootstrap"], capture_output=True,
                             text=True, timeout=30).stdout
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          timeout=30).stdout.strip()
    made_by = {"recipe": RECIPE, "debootstrap": version, "suite": SUITE, "variant": VARIANT,
               "include": INCLUDE, "mirror": mirror_uri, "arch": arch}
    key = hashlib.sha256(json.dumps(made_by, sort_keys=True).encode()).hexdigest()[:16]
    return cache_dir() / ("debian-tree-%s-%s.tar.gz" % (SUITE, key))


def ensure_tarball(mirror_uri, timeout, net=None):
    """The tree's tarball, made first if it is not in the cache. Makers of
    the same tree (other checkouts' tests) take turns; the tarball appears by
    rename, so one that exists is whole."""
    tarball = tarball_for(mirror_uri)
    cache = tarball.parent
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / ".debian-tree.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if tarball.exists():
            return tarball
        # Under the lock, these are what a maker that was killed left.
        for stale in cache.glob(".debian-tree-make.*"):
            shutil.rmtree(stale, ignore_errors=True)
        work = pathlib.Path(tempfile.mkdtemp(dir=cache, prefix=".debian-tree-make."))
        try:
            r = subprocess.run(in_namespaces("make", str(work), str(tarball), mirror_uri, net=net), capture_output=True,
                               text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if r.returncode != 0 or not tarball.exists():
            raise RuntimeError("making the Debian tree failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
    return tarball


def in_namespaces(*args, net=None):
    """A command of this file's, in mount, host name and PID namespaces of
    its own; in the network namespace net (a path) if one is given."""
    enter = ["nsenter", "--net=" + net] if net else []
    return [*enter, "unshare", "--mount", "--propagation", "private", "--uts", "--pid", "--fork", "--kill-child",
            "--mount-proc", sys.executable, __file__, *args]


# --- inside the namespaces ----------------------------------------------------

def sh(*cmd, timeout=60, **kw):
    return subprocess.run(cmd, check=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


HOSTNAME = "lorvantine-tree"


def first_process():
    """Checks that this is the namespaces' first process, and gives the tree
    its own host name."""
    if os.getpid() != 1:
        raise RuntimeError("not the first process of a PID namespace of its own")
    sh("hostname", HOSTNAME)


def tmpfs_on(d):
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", str(d))
    return pathlib.Path(d)


def make(work, tarball, mirror_uri):
    first_process()
    tree = tmpfs_on(work) / "tree"
    r = subprocess.run(["debootstrap", "--variant=" + VARIANT, "--include=" + ",".join(INCLUDE), SUITE, str(tree),
                        mirror_uri], timeout=1500, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        log = tree / "debootstrap" / "debootstrap.log"
        print(log.read_text()[-3000:] if log.exists() else "", file=sys.stderr)
        return 1
    # Nothing of this machine's in the cache: the tree gets its resolver when
    # it runs, and a name of its own.
    (tree / "etc" / "resolv.conf").unlink(missing_ok=True)
    (tree / "etc" / "hostname").write_text(HOSTNAME + "\n")
    (tree / "etc" / "hosts").write_text("127.0.0.1\tlocalhost\n127.0.1.1\t%s\n" % HOSTNAME)
    shutil.rmtree(tree / "var" / "cache" / "apt" / "archives")
    (tree / "var" / "cache" / "apt" / "archives" / "partial").mkdir(parents=True)
    part = pathlib.Path(str(tarball) + ".part")
    sh("tar", "-C", str(tree), "--numeric-owner", "-czf", str(part), ".", timeout=600)
    os.rename(part, tarball)
    return 0


def mount_machine(tree):
    """The file systems a Debian machine has, in the tree; /run without
    /run/systemd/system, as where systemd does not run."""
    sh("mount", "-t", "proc", "proc", str(tree / "proc"))
    sh("mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", str(tree / "sys"))
    dev = tree / "dev"
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid", "tmpfs", str(dev))
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        (dev / node).touch()
        sh("mount", "--bind", "/dev/" + node, str(dev / node))
    (dev / "pts").mkdir()
    sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts", str(dev / "pts"))
    (dev / "ptmx").symlink_to("pts/ptmx")
    (dev / "shm").mkdir(mode=0o1777)
    os.chmod(dev / "shm", 0o1777)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        (dev / name).symlink_to(target)
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", str(tree / "run"))
    (tree / "run" / "lock").mkdir()
    os.chmod(tree / "run" / "lock", 0o1777)
    resolv = tree / "etc" / "resolv.conf"
    resolv.unlink(missing_ok=True)
    resolv.touch()
    sh("mount", "--bind", "-o", "ro", os.path.realpath("/etc/resolv.conf"), str(resolv))
    checkout = tree / "lorvantine"
    checkout.mkdir()
    sh("mount", "--bind", str(ROOT), str(checkout))
    sh("mount", "-o", "remount,bind,ro", str(checkout))
    if (tree / "run" / "systemd" / "system").exists():
        raise RuntimeError("the tree's /run says systemd runs")


def tree_command(tree, cmd, user=None, env=None):
    """cmd in the tree, as root or as user, with a login's environment and
    env on top."""
    spec = ["--userspec=%s:%s" % (user, user)] if user else []
    base = {"PATH": TREE_PATH, "HOME": "/home/" + user if user else "/root", "USER": user or "root",
            "LANG": "C.UTF-8"}
    base.update(env or {})
    return ["chroot", *spec, str(tree), "/usr/bin/env", "-i", *("%s=%s" % kv for kv in base.items()), *cmd]


def in_tree(tree, *cmd, env=None, timeout=600, **kw):
    return subprocess.run(tree_command(tree, cmd, env=env), timeout=timeout, capture_output=True, text=True, **kw)


def snapshot(tree):
    """Every installed package with its version, and every link and file
    under /etc/systemd/system (what decides what the next boot starts)."""
    r = in_tree(tree, "dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Version}\n", timeout=60)
    packages = {}
    for line in r.stdout.splitlines():
        name, status, version = line.split("\t")
        if status.startswith("ii"):
            packages[name] = version
    etc = tree / "etc" / "systemd" / "system"
    links = {}
    for d, dirs, files in os.walk(etc):
        for name in sorted(dirs + files):
            p = pathlib.Path(d) / name
            rel = str(p.relative_to(etc))
            if p.is_symlink():
                links[rel] = "-> " + os.readlink(p)
            elif p.is_file():
                links[rel] = "file " + hashlib.sha256(p.read_bytes()).hexdigest()[:12]
    policy = sorted(p.name for p in (tree / "usr" / "sbin").glob("policy-rc.d*"))
    return {"packages": packages, "links": links, "policy": policy}


def run_setup_with_password(tree, config, env):
    """scripts/setup on a terminal of its own (script(1)), as a user types
    into it: the password is given when sudo asks for it."""
    command = "/lorvantine/scripts/setup " + " ".join(config["args"])
    proc = subprocess.Popen(tree_command(tree, ["script", "-q", "-e", "-c", command, "/dev/null"],
                                         user=config["user"], env=env),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    answered = False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if not select.select([proc.stdout], [], [], 1)[0]:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        out += chunk
        if not answered and b"password for" in out:
            proc.stdin.write(config["password"].encode() + b"\n")
            proc.stdin.flush()
            answered = True
    if proc.poll() is None:
        proc.kill()
    rc = proc.wait(timeout=30)
    return {"rc": rc, "stdout": "", "stderr": out.decode(errors="replace").replace("\r\n", "\n")}


def drive(config_path):
    config = json.loads(pathlib.Path(config_path).read_text())
    result = {}
    try:
        first_process()
        tree = tmpfs_on(config["bed"]) / "tree"
        tree.mkdir()
        sh("tar", "-C", str(tree), "--numeric-owner", "-xzf", config["tarball"], timeout=300)
        mount_machine(tree)
        # The machine as its user left it.
        for cmd in config.get("prepare", []):
            r = in_tree(tree, "sh", "-ec", cmd, env={"DEBIAN_FRONTEND": "noninteractive"})
            if r.returncode != 0:
                raise RuntimeError("%s failed:\n%s%s" % (cmd, r.stdout[-2000:], r.stderr[-2000:]))
        result["before"] = snapshot(tree)
        env = dict(config.get("env", {}))
        if config.get("user"):
            result["run"] = run_setup_with_password(tree, config, dict(env, TERM="dumb"))
        else:
            r = in_tree(tree, "/lorvantine/scripts/setup", *config["args"], env=env, timeout=config["timeout"],
                        stdin=subprocess.DEVNULL)
            result["run"] = {"rc": r.returncode, "stdout": r.stdout, "stderr": r.stderr}
        result["after"] = snapshot(tree)
    except Exception as e:  # reported to the test, which fails with it
        result["error"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(result))
    # Leaving ends the namespaces: the kernel ends every process started in
    # the tree, and the mounts, the tree's tmpfs included, go with them.
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        sys.exit(make(*sys.argv[2:5]))
    sys.exit(drive(sys.argv[2]))
