"""--firstboot through the real program, in a mount namespace of the test's
own: tmpfs over the boot partition, /etc/default, /etc/modprobe.d and /home
(and over /root where a case needs a home of root's), and a PATH that holds
only recording stand-ins for the system commands. The machine's real files
are never touched."""
import json
import os
import pathlib
import stat
import subprocess

import pytest

from conftest import binary_path
from playback_support import free_port

STAND_IN = r"""#!/usr/bin/python3
import json, os, sys
name = os.path.basename(sys.argv[0])
source = os.readlink("/proc/self/fd/0")
record = {"argv": [name] + sys.argv[1:], "stdin": source,
          "input": sys.stdin.read() if source.startswith("pipe:") else None}
with open(os.environ["LV_LOG"] + "/commands.jsonl", "a") as log:
    log.write(json.dumps(record) + "\n")
line = " ".join(record["argv"])
sys.exit(1 if os.environ.get("LV_FAIL") and line.startswith(os.environ["LV_FAIL"]) else 0)
"""

# Runs inside the namespace: mounts, the program, then a copy of every
# directory it may have written, taken before the namespace goes away.
SCRIPT = r"""set -e
mount -t tmpfs tmpfs /boot
mkdir /boot/firmware
mount -t tmpfs tmpfs /boot/firmware
for d in /etc/default /etc/modprobe.d /home; do mount -t tmpfs tmpfs "$d"; done
cp "$LV_SETUP" /boot/firmware/lorvantine-setup.json
eval "$LV_PREPARE"
set +e
PATH="$LV_STANDINS" $LV_WRAP "$LV_PROGRAM" --firstboot >"$LV_OUT/stdout" 2>"$LV_OUT/stderr"
echo $? >"$LV_OUT/rc"
set -e
eval "$LV_AFTER"
mkdir "$LV_OUT/fs"
for d in /boot /etc/default /etc/modprobe.d /home $LV_KEEP; do
  mkdir -p "$LV_OUT/fs$(dirname "$d")"
  cp -a "$d" "$LV_OUT/fs$d"
done
"""

SETUP = {"wifiSSID": "Home Net", "wifiPassphrase": "correct horse", "wifiCountry": "gb",
         "speakerName": "Kitchen Left", "sshPublicKey": "ssh-ed25519 AAAAC3Nza admin@laptop"}


def run_firstboot(tmp_path, fail=None, prepare="", after="", setup=SETUP, wrap="", env_extra=None):
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: %s" % probe.stderr.decode().strip())
    standins = tmp_path / "bin"
    standins.mkdir()
    for name in ("iw", "hostnamectl", "nmcli", "systemctl"):
        path = standins / name
        path.write_text(STAND_IN)
        path.chmod(0o755)
    out = tmp_path / "out"
    out.mkdir()
    setup_file = tmp_path / "setup.json"
    setup_file.write_text(json.dumps(setup))
    env = {"PATH": "/usr/bin:/bin", "LV_SETUP": str(setup_file), "LV_STANDINS": str(standins),
           "LV_OUT": str(out), "LV_LOG": str(out), "LV_PROGRAM": binary_path(), "LV_PREPARE": prepare,
           "LV_AFTER": after, "LV_WRAP": wrap, "LV_KEEP": "", **(env_extra or {})}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    if fail:
        env["LV_FAIL"] = fail
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRIPT],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    log = out / "commands.jsonl"
    commands = [json.loads(l) for l in log.read_text().splitlines()] if log.exists() else []
    return {"rc": int((out / "rc").read_text()), "stdout": (out / "stdout").read_text(),
            "stderr": (out / "stderr").read_text(), "fs": out / "fs", "commands": commands, "out": out}


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def every_file(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*") if not p.is_dir())


def assert_secret_kept(r):
    secret = SETUP["wifiPassphrase"]
    assert secret not in r["stdout"] + r["stderr"]
    for c in r["commands"]:
        assert all(secret not in a for a in c["argv"])
    for f in pathlib.Path(r["fs"]).rglob("*"):
        if f.is_file() and f.name != "lorvantine-setup.json":
            assert secret not in f.read_text(), f


WIFI_MESSAGE = 'Could not connect to Wi-Fi "Home Net". Check its credentials and 2.4 GHz coverage.'
GENERIC_MESSAGE = "System setup failed. Connect by Ethernet and inspect lorvantine-firstboot."

CONNECT = ["nmcli", "--wait", "60", "--ask", "device", "wifi", "connect", "Home Net", "ifname", "wlan0",
           "name", "lorvantine-wifi"]


def test_firstboot_applies_the_setup(tmp_path):
    r = run_firstboot(tmp_path)
    assert (r["rc"], r["stdout"], r["stderr"]) == (0, "", "")
    fs = r["fs"]
    assert every_file(fs) == [
        "boot/firmware/lorvantine-status.txt",
        "etc/default/lorvantine-receiver",
        "etc/modprobe.d/cfg80211_regdomain.conf",
        "home/lorvantine-admin/.ssh/authorized_keys",
    ]
    files = {
        "boot/firmware/lorvantine-status.txt": ("Kitchen Left is ready\nWi-Fi: Home Net\n", 0o644),
        "etc/default/lorvantine-receiver": (
            'LORVANTINE_RECEIVER_NAME="Kitchen Left"\nLORVANTINE_RECEIVER_AUDIO_DEVICE="auto-usb"\n', 0o644),
        "etc/modprobe.d/cfg80211_regdomain.conf": ("options cfg80211 ieee80211_regdom=GB\n", 0o644),
        "home/lorvantine-admin/.ssh/authorized_keys": ("ssh-ed25519 AAAAC3Nza admin@laptop\n", 0o600),
    }
    for name, (content, want_mode) in files.items():
        assert (fs / name).read_text() == content, name
        assert mode(fs / name) == want_mode, name
    assert mode(fs / "home/lorvantine-admin/.ssh") == 0o755
    assert [c["argv"] for c in r["commands"]] == [
        ["iw", "reg", "set", "GB"],
        ["hostnamectl", "set-hostname", "kitchen-left"],
        ["nmcli", "device", "wifi", "rescan", "ifname", "wlan0"],
        CONNECT,
        ["systemctl", "try-restart", "lorvantine-receiver.service"],
    ]
    assert [c["input"] for c in r["commands"]] == [None, None, None, "correct horse\n", None]
    assert all(c["stdin"] == "/dev/null" for i, c in enumerate(r["commands"]) if i != 3)
    assert_secret_kept(r)


def test_firstboot_wifi_failure_keeps_the_setup_file(tmp_path):
    r = run_firstboot(tmp_path, fail="nmcli --wait")
    assert (r["rc"], r["stdout"], r["stderr"]) == (1, "", WIFI_MESSAGE + "\n")
    fs = r["fs"]
    assert (fs / "boot/firmware/lorvantine-status.txt").read_text() == (
        "Lorvantine setup needs attention\n" + WIFI_MESSAGE + "\nThe setup file was kept for retry.\n")
    assert json.loads((fs / "boot/firmware/lorvantine-setup.json").read_text()) == SETUP
    # The steps before the connection stay applied; the service is left alone.
    assert (fs / "etc/modprobe.d/cfg80211_regdomain.conf").read_text() == "options cfg80211 ieee80211_regdom=GB\n"
    assert [c["argv"][0] for c in r["commands"]] == ["iw", "hostnamectl", "nmcli", "nmcli"]
    assert r["commands"][3]["argv"] == CONNECT
    assert_secret_kept(r)


# The administrator's account as the image's /etc/passwd would hold it, and a
# user database without it; either is bound over /etc/passwd in the namespace.
ADMIN_ACCOUNT = "lorvantine-admin:x:4545:4646:Lorvantine admin:/home/lorvantine-admin:/bin/sh\n"
HOME = "/home/lorvantine-admin"


def passwd_prepare(tmp_path, with_admin):
    users = [l for l in pathlib.Path("/etc/passwd").read_text().splitlines(keepends=True)
             if not l.startswith("lorvantine-admin:")]
    passwd = tmp_path / "passwd"
    passwd.write_text("".join(users) + (ADMIN_ACCOUNT if with_admin else ""))
    return 'mount --bind "%s" /etc/passwd\n' % passwd


def owner_and_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


# Logs in as the administrator with the key that first boot installed: a
# real sshd with StrictModes on, on a loopback port, run in the namespace so
# that it sees the test's /etc/passwd and home; its privilege-separation
# directory lives on a tmpfs over /run. Writes the login's exit status and
# the uid it reports.
SSH_LOGIN = r"""
mount -t tmpfs tmpfs /run
mkdir -m 0755 /run/sshd
timeout 60 /usr/sbin/sshd -D -e -f "$LV_SSH/sshd_config" 2>"$LV_OUT/sshd.log" &
sshd=$!
trap 'kill $sshd 2>/dev/null || true' EXIT
i=0
until grep -q "Server listening" "$LV_OUT/sshd.log" || [ $i -ge 400 ]; do sleep 0.05; i=$((i + 1)); done
rc=0
timeout 30 ssh -F none -i "$LV_SSH/client_key" -p "$LV_SSH_PORT" -o BatchMode=yes -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    lorvantine-admin@127.0.0.1 id -u >"$LV_OUT/login" 2>"$LV_OUT/login.err" || rc=$?
echo $rc >"$LV_OUT/login_rc"
kill $sshd
wait $sshd || true
"""

SSHD_CONFIG = """ListenAddress 127.0.0.1
Port {port}
HostKey {dir}/host_key
PidFile none
UsePAM no
StrictModes yes
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers lorvantine-admin
LogLevel VERBOSE
"""


def ssh_login_setup(tmp_path):
    """A host key, the administrator's key pair and the sshd configuration;
    gives the setup that carries the public key and the variables of
    SSH_LOGIN."""
    keys = tmp_path / "ssh"
    keys.mkdir()
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "admin@laptop", "-f",
                        str(keys / name)], check=True, capture_output=True, timeout=30)
    port = free_port()
    (keys / "sshd_config").write_text(SSHD_CONFIG.format(port=port, dir=keys))
    setup = dict(SETUP, sshPublicKey=(keys / "client_key.pub").read_text().strip())
    return setup, {"LV_SSH": str(keys), "LV_SSH_PORT": str(port)}


# A first run whose Wi-Fi step fails, by the same program on the same setup
# file, before the run under test.
FAILED_FIRST_RUN = """rc=0
LV_FAIL="nmcli --wait" PATH="$LV_STANDINS" "$LV_PROGRAM" --firstboot >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ]
rm "$LV_LOG/commands.jsonl"
"""

ADMIN = (4545, 4646)
OTHER = (4242, 4343)

# A .ssh of the user 4242's, private as ssh-keygen makes it, with that
# user's key.
OTHERS_SSH = ("mkdir -m 0700 {h}/.ssh && echo 'ssh-rsa AAAAB3 other@desk' > {h}/.ssh/authorized_keys && "
              "chmod 0600 {h}/.ssh/authorized_keys && chown -R 4242:4343 {h}/.ssh")


@pytest.mark.parametrize("with_admin,prepare,home,ssh,key", [
    # Another user's home: the administrator's account takes it over, with
    # the .ssh and the key; the home keeps its mode.
    (True, "mkdir -m 0750 {h} && chown 4242:4343 {h}", ADMIN + (0o750,), ADMIN + (0o755,), ADMIN + (0o600,)),
    # A home of root's (an image's, or an older program's): left to root,
    # the .ssh and key are the account's.
    (True, "mkdir -m 0755 {h}", (0, 0, 0o755), ADMIN + (0o755,), ADMIN + (0o600,)),
    # No home yet, and the first run failed after installing the key: the
    # retry finds the home made for the account.
    (True, FAILED_FIRST_RUN, ADMIN + (0o755,), ADMIN + (0o755,), ADMIN + (0o600,)),
    # A .ssh that is not the account's is handed to it, as the home is:
    # root's, open or private (as `mkdir -m 700` leaves it when an image is
    # built), in the account's home or in root's (`mkdir -p -m 700` leaves
    # the home root's)...
    (True, "mkdir -p {h}/.ssh && chown 4242:4343 {h}", ADMIN + (0o755,), ADMIN + (0o755,), ADMIN + (0o600,)),
    (True, "mkdir -m 0755 {h} && chown 4545:4646 {h} && mkdir -m 0700 {h}/.ssh", ADMIN + (0o755,),
     ADMIN + (0o700,), ADMIN + (0o600,)),
    (True, "mkdir -m 0755 {h} && mkdir -m 0700 {h}/.ssh", (0, 0, 0o755), ADMIN + (0o700,), ADMIN + (0o600,)),
    # ...another user's, in the account's home or in that user's home, which
    # is handed over with it; that user's key is replaced.
    (True, "mkdir -m 0755 {h} && chown 4545:4646 {h} && " + OTHERS_SSH, ADMIN + (0o755,), ADMIN + (0o700,),
     ADMIN + (0o600,)),
    (True, "mkdir -m 0750 {h} && chown 4242:4343 {h} && " + OTHERS_SSH, ADMIN + (0o750,), ADMIN + (0o700,),
     ADMIN + (0o600,)),
    # The account's own home and .ssh that others may write: sshd would
    # refuse them, so nobody else keeps write access.
    (True, "mkdir -m 0775 {h} {h}/.ssh && chmod 0777 {h}/.ssh && chown 4545:4646 {h} {h}/.ssh", ADMIN + (0o755,),
     ADMIN + (0o755,), ADMIN + (0o600,)),
    # The account's own home without a .ssh, open or private.
    (True, "mkdir -m 0755 {h} && chown 4545:4646 {h}", ADMIN + (0o755,), ADMIN + (0o755,), ADMIN + (0o600,)),
    (True, "mkdir -m 0700 {h} && chown 4545:4646 {h}", ADMIN + (0o700,), ADMIN + (0o755,), ADMIN + (0o600,)),
    # No home yet: made for the account, as are the .ssh and key, whatever
    # the mask the program starts with.
    (True, "", ADMIN + (0o755,), ADMIN + (0o755,), ADMIN + (0o600,)),
    (True, "umask 077", ADMIN + (0o700,), ADMIN + (0o700,), ADMIN + (0o600,)),
    (True, "umask 0", ADMIN + (0o755,), ADMIN + (0o755,), ADMIN + (0o600,)),
    # Without the account, the owner of the home has the .ssh and key; its
    # own .ssh is left as it is.
    (False, "mkdir -m 0750 {h} && chown 4242:4343 {h}", OTHER + (0o750,), OTHER + (0o755,), OTHER + (0o600,)),
    (False, "mkdir -p {h}/.ssh && echo 'ssh-rsa OLD' > {h}/.ssh/authorized_keys && chmod 0700 {h}/.ssh && "
            "chmod 0644 {h}/.ssh/authorized_keys && chown -R 4242:4343 {h}",
     OTHER + (0o755,), OTHER + (0o700,), OTHER + (0o600,)),
    # No home and no such account: nobody else to hand them to.
    (False, "", (0, 0, 0o755), (0, 0, 0o755), (0, 0, 0o600)),
], ids=["another-users-home", "root-home", "retry-after-failed-run", "roots-ssh", "roots-private-ssh",
        "roots-private-ssh-in-roots-home", "another-users-ssh", "another-users-home-and-ssh", "others-may-write",
        "accounts-home", "accounts-private-home", "no-home", "no-home-umask-077", "no-home-umask-0",
        "no-account-home", "no-account-home-with-ssh", "no-home-no-account"])
def test_firstboot_key_belongs_to_the_administrator(tmp_path, with_admin, prepare, home, ssh, key):
    setup, ssh_env = ssh_login_setup(tmp_path)
    r = run_firstboot(tmp_path, prepare="umask 022\n" + passwd_prepare(tmp_path, with_admin) +
                      prepare.format(h=HOME), after=SSH_LOGIN if with_admin else "", setup=setup,
                      env_extra=ssh_env)
    assert (r["rc"], r["stdout"], r["stderr"]) == (0, "", "")
    fs = r["fs"]
    # First boot said ready...
    assert (fs / "boot/firmware/lorvantine-status.txt").read_text() == "Kitchen Left is ready\nWi-Fi: Home Net\n"
    assert not (fs / "boot/firmware/lorvantine-setup.json").exists()
    if with_admin:
        # ...and the administrator can log in with the key.
        out = r["out"]
        detail = (out / "login.err").read_text() + (out / "sshd.log").read_text()
        assert (out / "login_rc").read_text().strip() == "0", detail
        assert (out / "login").read_text() == "%d\n" % ADMIN[0]
    assert (fs / "home/lorvantine-admin/.ssh/authorized_keys").read_text() == setup["sshPublicKey"] + "\n"
    assert owner_and_mode(fs / "home/lorvantine-admin") == home
    assert owner_and_mode(fs / "home/lorvantine-admin/.ssh") == ssh
    assert owner_and_mode(fs / "home/lorvantine-admin/.ssh/authorized_keys") == key
    # Nothing left beside the key: the temporary file was renamed, not copied.
    assert os.listdir(fs / "home/lorvantine-admin/.ssh") == ["authorized_keys"]


def tree(path):
    """Every entry under `path` (itself included) with its kind, owner, mode
    and content (a link's target), or None when there is nothing there."""
    path = pathlib.Path(path)
    if not os.path.lexists(path):
        return None
    entries = {}
    for p in [path] + sorted(path.rglob("*") if path.is_dir() and not path.is_symlink() else []):
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            what = ("link", os.readlink(p))
        elif stat.S_ISDIR(st.st_mode):
            what = ("dir",)
        else:
            what = ("file", p.read_bytes(), st.st_mtime_ns)
        entries[str(p.relative_to(path))] = what + (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return entries


# Copies what a row watches, as it is before first boot runs, to compare
# with what is left afterwards.
SNAPSHOT = """snapshot() {
  for p in "$@"; do
    mkdir -p "$LV_OUT/before$(dirname "$p")"
    if [ -e "$p" ] || [ -L "$p" ]; then cp -a "$p" "$LV_OUT/before$p"; fi
  done
}
"""

# A user's home with that user's key, as on an image that has its own
# default user.
PI_HOME = ("mkdir -m 0755 /home/pi && mkdir -m 0700 /home/pi/.ssh && "
           "echo 'ssh-ed25519 AAAAC3pi pi@desk' > /home/pi/.ssh/authorized_keys && "
           "chmod 0600 /home/pi/.ssh/authorized_keys && chown -R 4242:4343 /home/pi")

# Root's home, faked: a fresh tmpfs over /root in the test's mount namespace,
# checked to be that before anything is put there, so that the machine's own
# /root is never reached.
FAKE_ROOT_HOME = """mount -t tmpfs -o mode=0700 tmpfs /root
if [ "$(stat -f -c %T /root)" != tmpfs ] || [ -n "$(ls -A /root)" ]; then echo "/root is no fresh tmpfs" >&2; exit 1; fi
mkdir -m 0700 /root/.ssh
echo 'ssh-ed25519 AAAAC3root root@image' > /root/.ssh/authorized_keys
chmod 0600 /root/.ssh/authorized_keys
"""

LINKED_HOME = "Could not install the SSH key: /home/lorvantine-admin is a symbolic link. Replace it with a directory."


@pytest.mark.parametrize("prepare,watched,message", [
    # A home that is a link, to another user's home, to root's or to
    # nothing: nothing is handed over or written where it points.
    (PI_HOME + " && ln -s /home/pi {h}", ["/home/pi"], LINKED_HOME),
    (FAKE_ROOT_HOME + "ln -s /root {h}", ["/root"], LINKED_HOME),
    ("ln -s /home/nowhere {h}", ["/home/nowhere"], LINKED_HOME),
    # A home of root's that sshd refuses for the account stays root's.
    ("mkdir -m 0775 {h}", [], "Could not install the SSH key: other users can write to /home/lorvantine-admin, "
     "and SSH refuses a key there. Remove their write access."),
    ("mkdir -m 0700 {h}", [], "Could not install the SSH key: lorvantine-admin cannot enter /home/lorvantine-admin. "
     "Give lorvantine-admin the directory, or let other users enter it."),
], ids=["linked-to-another-users-home", "linked-to-roots-home", "dangling-link", "root-home-others-may-write",
        "root-home-closed"])
def test_firstboot_says_when_the_key_cannot_be_installed(tmp_path, prepare, watched, message):
    watched = [HOME] + watched
    keep = " ".join(w for w in watched if not w.startswith("/home/"))
    r = run_firstboot(tmp_path, prepare="umask 022\n" + passwd_prepare(tmp_path, True) + SNAPSHOT +
                      prepare.format(h=HOME) + "\nsnapshot " + " ".join(watched),
                      env_extra={"LV_KEEP": keep})
    fs = r["fs"]
    for w in watched:
        assert tree(fs / w.lstrip("/")) == tree(r["out"] / ("before" + w)), w
    assert (r["rc"], r["stdout"], r["stderr"]) == (1, "", message + "\n")
    assert (fs / "boot/firmware/lorvantine-status.txt").read_text() == (
        "Lorvantine setup needs attention\n" + message + "\nThe setup file was kept for retry.\n")
    assert json.loads((fs / "boot/firmware/lorvantine-setup.json").read_text()) == SETUP
    assert r["commands"] == []


# Starts the program with SIGCHLD ignored, as a shell wrapper or a container
# may: the disposition is inherited through exec.
IGNORING_SIGCHLD = """#!/usr/bin/python3
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""


@pytest.mark.parametrize("fail,message,ran", [
    ("nmcli --wait", WIFI_MESSAGE, ["iw", "hostnamectl", "nmcli", "nmcli"]),
    ("iw", GENERIC_MESSAGE, ["iw"]),
    # Commands that succeed still do.
    (None, None, ["iw", "hostnamectl", "nmcli", "nmcli", "systemctl"]),
], ids=["connect-fails", "iw-fails", "all-succeed"])
def test_firstboot_commands_keep_their_status_with_sigchld_ignored(tmp_path, fail, message, ran):
    wrapper = tmp_path / "ignoring-sigchld"
    wrapper.write_text(IGNORING_SIGCHLD)
    wrapper.chmod(0o755)
    r = run_firstboot(tmp_path, fail=fail, prepare=passwd_prepare(tmp_path, True), wrap=str(wrapper))
    assert [c["argv"][0] for c in r["commands"]] == ran
    fs = r["fs"]
    if message is None:
        assert (r["rc"], r["stdout"], r["stderr"]) == (0, "", "")
        assert (fs / "boot/firmware/lorvantine-status.txt").read_text() == "Kitchen Left is ready\nWi-Fi: Home Net\n"
        return
    assert (r["rc"], r["stdout"], r["stderr"]) == (1, "", message + "\n")
    assert (fs / "boot/firmware/lorvantine-status.txt").read_text() == (
        "Lorvantine setup needs attention\n" + message + "\nThe setup file was kept for retry.\n")
    assert json.loads((fs / "boot/firmware/lorvantine-setup.json").read_text()) == SETUP
