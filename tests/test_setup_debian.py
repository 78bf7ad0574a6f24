"""scripts/setup on a Debian 12 machine where systemd is installed but not
running (a chroot, an image being prepared, a container): the checkout's own
script, run with chroot in a minimal bookworm tree (tests/debian_tree.py)
where apt-get, dpkg, systemctl and sudo are Debian's own and install from the
mirror. The tree is made once and cached; each test unpacks a fresh copy in a
namespace of its own, so nothing of this machine's changes."""
import json
import os
import re
import shutil
import subprocess

import pytest

import conftest
import debian_tree

# What a developer's machine often has: the GnuTLS build of libcurl's
# headers, which conflicts with the OpenSSL one that the receiver builds with.
GNUTLS_DEV = "apt-get install -y --no-install-recommends libcurl4-gnutls-dev"

# The test set's packages whose scripts enable units (a few of the set, to
# keep the install short): nginx-light, openssh-server, avahi-daemon (with
# dbus) and tinyproxy (with logrotate).
SERVERS = "nginx-light openssh-server avahi-daemon tinyproxy"


@pytest.fixture(scope="module")
def tarball():
    if os.geteuid() != 0:
        pytest.skip("the Debian tree needs root, for debootstrap, chroot and its mounts")
    if not shutil.which("debootstrap"):
        pytest.skip("debootstrap is not installed (scripts/setup test installs it)")
    probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "true"], capture_output=True, timeout=20)
    if probe.returncode != 0:
        pytest.skip("no mount and PID namespaces here: %s" % probe.stderr.decode().strip())
    mirror = debian_tree.mirror()
    if not mirror:
        pytest.skip("apt names no Debian bookworm mirror here")
    return debian_tree.ensure_tarball(mirror, timeout=1500, net=conftest.machine_net)


def run_tree(tmp_path, tarball, timeout=900, **config):
    bed = tmp_path / "bed"
    bed.mkdir()
    config.update(bed=str(bed), tarball=str(tarball), timeout=timeout)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    r = subprocess.run(debian_tree.in_namespaces("drive", str(path), net=conftest.machine_net),
                       capture_output=True, text=True, timeout=timeout + 300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert "error" not in result, result["error"] + "\n" + result.get("run", {}).get("stderr", "")
    return result


def last_line(run):
    lines = [l for l in run["stderr"].splitlines() if l.strip()]
    return lines[-1] if lines else ""


def removed(result):
    before, after = result["before"]["packages"], result["after"]["packages"]
    return sorted(p for p in before if p not in after)


@pytest.mark.timeout(2700)
def test_a_package_that_conflicts_is_never_removed(tmp_path, tarball):
    """The machine has libcurl4-gnutls-dev; scripts/run's setup needs
    libcurl4-openssl-dev, which conflicts with it. Setup stops before it
    changes anything and names the two."""
    r = run_tree(tmp_path, tarball, prepare=[GNUTLS_DEV], args=["run"])
    run = r["run"]
    facts = {
        "removed": removed(r),
        "installed": sorted(set(r["after"]["packages"]) - set(r["before"]["packages"])),
        "policy-rc.d": r["after"]["policy"],
        "rc": run["rc"],
        "last line": last_line(run),
        "says what to do": "apt-get remove libcurl4-gnutls-dev" in run["stderr"],
    }
    assert facts == {
        "removed": [], "installed": [], "policy-rc.d": [], "rc": 1,
        "last line": "setup: error: installing packages: libcurl4-openssl-dev conflicts with the installed "
                     "libcurl4-gnutls-dev, and setup removes no package",
        "says what to do": True,
    }, run["stderr"]


@pytest.mark.timeout(2700)
def test_what_the_install_enabled_is_disabled_where_systemd_is_not_running(tmp_path, tarball):
    """Servers from the test set come into a tree where systemd does not run:
    their scripts enable units for the next boot, and setup disables each of
    them again, so the links under /etc/systemd/system end as they were."""
    r = run_tree(tmp_path, tarball, args=["test", "--packages-only"], env={"LV_SETUP_PACKAGES": SERVERS})
    run = r["run"]
    after = r["after"]["packages"]
    links_before, links_after = r["before"]["links"], r["after"]["links"]
    facts = {
        "servers installed": all(p in after for p in SERVERS.split()),
        "removed": removed(r),
        "links added": sorted(set(links_after) - set(links_before)),
        "links gone": sorted(set(links_before) - set(links_after)),
        "links changed": sorted(l for l in links_before if l in links_after and links_before[l] != links_after[l]),
        "disabled": sorted(re.findall(r"^setup: disabling (\S+), which the install enabled$", run["stderr"], re.M)),
        "policy-rc.d": r["after"]["policy"],
        "rc": run["rc"],
    }
    assert facts == {
        "servers installed": True, "removed": [], "links added": [], "links gone": [], "links changed": [],
        "disabled": ["avahi-daemon.service", "avahi-daemon.socket", "logrotate.timer", "nginx.service",
                     "ssh.service", "tinyproxy.service"],
        "policy-rc.d": [], "rc": 0,
    }, run["stderr"]


@pytest.mark.timeout(2700)
def test_a_user_without_sudo_rights_is_told_so_before_anything_changes(tmp_path, tarball):
    """A user who may not use sudo runs scripts/run's setup on a terminal and
    types their password: the last line says that sudo refused, and why."""
    r = run_tree(tmp_path, tarball, prepare=["useradd -m lvuser", "echo lvuser:a-good-password | chpasswd"],
                 user="lvuser", password="a-good-password", args=["run"])
    run = r["run"]
    facts = {
        "rc": run["rc"],
        "last line": re.sub(r"\(.*\)", "(...)", last_line(run)),
        "sudo's reason given": "lvuser is not in the sudoers file" in last_line(run),
        "installed": sorted(set(r["after"]["packages"]) - set(r["before"]["packages"])),
    }
    assert facts == {
        "rc": 1,
        "last line": "setup: error: installing packages: this needs root, and sudo refused lvuser (...): "
                     "run setup as root, or as a user who may use sudo",
        "sudo's reason given": True,
        "installed": [],
    }, run["stderr"]
