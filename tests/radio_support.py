"""Live internet radio for the tests and benchmarks: icecast2 fed by ezstream
(Debian's packages), as instances of the caller's own, each with its own
configuration, port and log folder, on the loopback adapter of whatever
network namespace the caller runs in.

    radio = LiveRadio(workdir, {"live.ogg": ogg_file, "live.mp3": mp3_file})
    radio.url("live.mp3")
    radio.stall(); radio.resume()       # SIGSTOP / SIGCONT of the server
    radio.close()

ezstream sends each file as it is, at the pace it plays, again from its
start when it ends; icecast gives every listener that connects the last
64 KiB it holds first (its burst on connect), then what arrives. Every wait
here has a time bound, and close() ends every process started here.
"""
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

from playback_support import free_port

# icecast refuses to run as root; it drops to this account after binding.
SERVER_USER = "nobody"


def have_radio_tools():
    return shutil.which("icecast2") is not None and shutil.which("ezstream") is not None


# The tones of a programme: its second k sounds at TONE0 + STEP * (k mod
# TONES) Hz, so what a listener plays names the second it came from.
TONE0, STEP, TONES = 400, 40, 25


def encode_programme(path, seconds, codec, rate=44100):
    """`seconds` of programme encoded into `path` as Ogg Vorbis ("vorbis")
    or MP3 ("mp3") at 128 kbit/s, stereo: a tone a second, each a step
    higher than the one before, TONES steps to a round."""
    expr = f"0.5*sin(2*PI*({TONE0}+{STEP}*mod(floor(t),{TONES}))*t)"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='{expr}|{expr}':s={rate}:d={seconds}", "-c:a",
                    "libvorbis" if codec == "vorbis" else "libmp3lame", "-b:a", "128k", str(path)],
                   check=True, timeout=120)
    return path


class LiveRadio:
    def __init__(self, workdir, mounts, burst=65536):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.mounts = dict(mounts)
        self.feeders = []
        self.server = None
        # The account icecast drops to writes its logs: a folder of its own
        # outside the caller's private temporary folders.
        self.logdir = tempfile.mkdtemp(prefix="lv-icecast-")
        account = pwd.getpwnam(SERVER_USER)
        os.chown(self.logdir, account.pw_uid, account.pw_gid)
        try:
            for _ in range(5):
                self.port = free_port()
                self._start_server(burst)
                if self._wait_listening():
                    break
                self._stop(self.server)
            else:
                raise AssertionError("icecast2 did not start: %s" % self.error_log())
            confs = {mount: self._start_feeder(mount, pathlib.Path(path)) for mount, path in self.mounts.items()}
            for mount, conf in confs.items():
                self._wait_on_air(mount, conf)
        except BaseException:
            self.close()
            raise

    def _start_server(self, burst):
        conf = self.workdir / "icecast.xml"
        # No source drops out while the tests stop the server for a while.
        conf.write_text(f"""<icecast>
  <limits>
    <clients>32</clients>
    <sources>8</sources>
    <queue-size>1048576</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>300</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>{burst}</burst-size>
  </limits>
  <authentication>
    <source-password>lv-source</source-password>
    <admin-user>admin</admin-user>
    <admin-password>lv-admin</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{self.port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>{self.logdir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
    <changeowner><user>{SERVER_USER}</user><group>nogroup</group></changeowner>
  </security>
</icecast>
""")
        self.server = subprocess.Popen(["icecast2", "-c", str(conf)], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _start_feeder(self, mount, path):
        fmt = "Ogg" if path.suffix == ".ogg" else "MP3"
        conf = self.workdir / f"ezstream-{mount.replace('.', '-')}.xml"
        conf.write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<ezstream>
  <servers><server>
    <hostname>127.0.0.1</hostname><port>{self.port}</port><password>lv-source</password>
    <reconnect_attempts>100</reconnect_attempts>
  </server></servers>
  <streams><stream><mountpoint>/{mount}</mountpoint><format>{fmt}</format></stream></streams>
  <intakes><intake><type>file</type><filename>{path}</filename><stream_once>No</stream_once></intake></intakes>
</ezstream>
""")
        os.chmod(conf, 0o600)
        return self._feed(conf)

    def _feed(self, conf):
        with open(conf.with_suffix(".log"), "ab") as log:
            self.feeders.append(subprocess.Popen(["ezstream", "-c", str(conf)], stdin=subprocess.DEVNULL,
                                                 stdout=log, stderr=log))
        return conf

    def _wait_on_air(self, mount, conf, timeout=60):
        """Until the mount sends programme (icecast answers 404 for a mount no
        source feeds yet). ezstream gives up when its first connection fails,
        as it may while a busy server is still starting: it is started
        again."""
        deadline = time.monotonic() + timeout
        feeder = next(f for f in self.feeders if f.args[-1] == str(conf))
        while time.monotonic() < deadline:
            if feeder.poll() is not None:
                self._feed(conf)
                feeder = self.feeders[-1]
            try:
                with urllib.request.urlopen(self.url(mount), timeout=5) as r:
                    if r.read(4096):
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError(f"/{mount} did not go on air: {conf.with_suffix('.log').read_text()[-1000:]!r} "
                             f"{self.error_log()}")

    def url(self, mount):
        return f"http://127.0.0.1:{self.port}/{mount}"

    def stall(self):
        """Freezes the server: connections stay open, nothing is answered."""
        self.server.send_signal(signal.SIGSTOP)

    def resume(self):
        self.server.send_signal(signal.SIGCONT)

    def error_log(self):
        try:
            return (pathlib.Path(self.logdir) / "error.log").read_text()[-2000:]
        except OSError:
            return ""

    @staticmethod
    def _stop(proc):
        if proc is None or proc.poll() is not None:
            return
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)

    def close(self):
        if self.server is not None and self.server.poll() is None:
            self.server.send_signal(signal.SIGCONT)
        for feeder in self.feeders:
            self._stop(feeder)
        self._stop(self.server)
        shutil.rmtree(self.logdir, ignore_errors=True)
