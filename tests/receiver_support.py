"""Helpers of the controller tests: the running service and raw controllers."""
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import binary_path

LISTENING = re.compile(r"^Sondrelle \S+ \(protocol 5\) '.*' listening on (\d+)$")


class Service:
    """The real program in service mode on a system-chosen port, silent output."""

    def __init__(self, tmp_path, name="test speaker", device="null", env=None, wrapper=(), binary=None):
        """`env` adds to (a value of None removes from) the environment;
        `wrapper` is a command prefix that execs the program; `binary` is
        the program to run in place of the one under test (LV_BINARY)."""
        self.state_file = tmp_path / "state.json"
        full_env = dict(os.environ)
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.proc = subprocess.Popen(
            [*wrapper, binary or binary_path(), "--port", "0", "--audio-device", device, "--name", name,
             "--state-file", str(self.state_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True, env=full_env)
        self.lines = []
        self.port = None
        self._pending = b""
        # A bound, not a figure: under its sanitizers on a loaded machine the
        # program takes seconds to start.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self._read_line(deadline - time.monotonic())
            if line is None:
                break
            self.lines.append(line)
            m = LISTENING.match(line)
            if m:
                self.port = int(m.group(1))
                return
        err = self.stop(signal.SIGKILL)[1]
        if "not available in this build" in err:
            pytest.skip("the service mode is not wired into this build yet")
        raise AssertionError(f"the service did not start: {self.lines!r} {err!r}")

    def _read_line(self, timeout):
        # Read by descriptor with a buffer of its own: a buffered reader
        # could hold a complete line that select() then never reports.
        deadline = time.monotonic() + max(timeout, 0)
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode(errors="replace")

    def wait_line(self, predicate, timeout=20):
        """Reads standard output until a line satisfies `predicate` (a text
        or a function); gives it, or None at the end of the output or after
        the time-out. Every line read is kept in `lines`."""
        check = predicate if callable(predicate) else (lambda line: line == predicate)
        deadline = time.monotonic() + timeout
        while True:
            line = self._read_line(deadline - time.monotonic())
            if line is None:
                return None
            self.lines.append(line)
            if check(line):
                return line

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends the signal and waits; gives (status, stderr, rest of stdout)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=10)
            raise AssertionError("the service did not stop in time")
        out = self._pending.decode(errors="replace") + (out or "")
        self._pending = b""
        return self.proc.returncode, err, out


class Controller:
    """One raw TCP connection to the control port; with `namespace` (a
    namespace of the test bed) made from inside that namespace."""

    def __init__(self, port, host="127.0.0.1", namespace=None):
        if namespace is None:
            self.sock = socket.create_connection((host, port), timeout=10)
        else:
            self.sock = namespace.connect(host, port, timeout=10)
        self.buf = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_line(self, timeout=10):
        """The next line with its line feed; b"" at the end of the stream;
        None when nothing complete arrived in time."""
        deadline = time.monotonic() + timeout
        while True:
            lf = self.buf.find(b"\n")
            if lf >= 0:
                line, self.buf = self.buf[:lf + 1], self.buf[lf + 1:]
                return line
            if self.eof:
                return b""
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.eof = True
            else:
                self.buf += chunk

    def reply(self, timeout=10):
        """The next line that answers a request, skipping the lines the
        speaker pushes meanwhile (state and progress lines, events: those
        without an "id"); b"" at the end of the stream; None when no answer
        arrived in time. Also the way to wait for the connection's end."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(deadline - time.monotonic(), 0))
            if not line or not is_pushed(line):
                return line

    read_end = reply

    def close(self):
        self.sock.close()


def is_pushed(line):
    """Whether a received line is one the speaker pushed of its own accord:
    a JSON object without an "id" member."""
    try:
        msg = json.loads(line)
    except ValueError:
        return False
    return isinstance(msg, dict) and "id" not in msg


# miniaudio plays a device that takes any format as 48 kHz stereo float.
BYTES_PER_SECOND = 48000 * 2 * 4

# The description of the test device whose samples go into a FIFO.
FIFO_DEVICE = "FIFO Speaker"


# The description of the paced test card (tests/paced_alsa_device.c).
PACED_DEVICE = "Paced Speaker"

# The description of the tests' plugin that sends frames on at once
# (tests/paced_alsa_device.c with `relay`), as a Bluetooth plugin does.
RELAY_DEVICE = "Relay Speaker"


def fifo_home(home, card=None, relay=False, wedge=None, plug=True):
    """Makes `home` a test home whose .asoundrc holds an ALSA device that
    writes into a FIFO there, for an output the test can stall; gives the
    environment that makes the program use that home and no sound server of
    the machine, and the FIFO's path. Without `card` the device is ALSA's file
    plugin over its null plugin, selected as "system/" + FIFO_DEVICE: it takes
    frames as fast as the FIFO is read, and what it holds but has not yet
    written into the FIFO can be taken back. With `card`, the path of the
    paced test card's plugin, it is that card behind ALSA's plug plugin,
    selected as "system/" + PACED_DEVICE: it plays at real-time pace from a
    buffer of its own, and what it has not played yet can be taken back, as
    on a sound card. With `relay` as well, it is the same plugin sending
    every frame on as soon as it gets it, behind ALSA's plug plugin, selected
    as "system/" + RELAY_DEVICE: the chain some Bluetooth setups configure;
    nothing it took can be taken back. With `wedge`, a path, the card stops
    playing while a file lies there; with `plug` false the device is the
    card itself, as a card's "hw" device is, not behind ALSA's plug plugin."""
    home.mkdir(exist_ok=True)
    fifo = home / "speaker.fifo"
    os.mkfifo(fifo)
    if card is None:
        device = f'pcm.lvtest_fifo {{ type file file "{fifo}" format "raw" slave.pcm "null"\n' \
                 f'  hint {{ show on description "{FIFO_DEVICE}" }} }}\n'
    elif relay:
        device = f'pcm_type.lvtest_relay {{ lib "{card}" open "_snd_pcm_lvtest_paced_open" }}\n' \
                 f'pcm.lvtest_relay {{ type plug slave.pcm {{ type lvtest_relay file "{fifo}" relay true }}\n' \
                 f'  hint {{ show on description "{RELAY_DEVICE}" }} }}\n'
    else:
        # The card stands in for a card's driver, which ALSA opens for its
        # hardware devices; it is reached through ALSA's plug plugin, as a
        # card's "plughw" device is.
        wedged = f' wedge "{wedge}"' if wedge is not None else ''
        hint = f'  hint {{ show on description "{PACED_DEVICE}" }} }}\n'
        device = f'pcm_type.hw {{ lib "{card}" open "_snd_pcm_lvtest_paced_open" }}\n'
        if plug:
            device += f'pcm.lvtest_paced_card {{ type hw file "{fifo}"{wedged} }}\n' \
                      f'pcm.lvtest_paced {{ type plug slave.pcm "lvtest_paced_card"\n' + hint
        else:
            device += f'pcm.lvtest_paced {{ type hw file "{fifo}"{wedged}\n' + hint
    (home / ".asoundrc").write_text(device)
    env = {"HOME": str(home), "XDG_CONFIG_HOME": None, "PULSE_SERVER": str(home / "no-pulse"),
           "JACK_DEFAULT_SERVER": "lv-test-no-jack"}
    return env, fifo


class FifoReader:
    """Drains the device's FIFO at `speed` times real time, twice unless
    told (the file plugin's null slave plays as fast as it is read); `hold`
    stops reading while keeping the FIFO open, so the device stops taking
    frames. With `keep` it keeps what it read in `data`; `closed` is set
    while a device that wrote into the FIFO has let it go again (no writer
    has it open)."""

    def __init__(self, path, keep=False, speed=2):
        self.speed = speed
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.read = 0
        self.keep = keep
        self.data = bytearray()
        self.closed = threading.Event()
        self.held = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        start = time.monotonic()
        allowed = 0
        while not self.stopping.is_set():
            budget = int((time.monotonic() - start) * BYTES_PER_SECOND * self.speed)
            if self.held.is_set():
                allowed = budget
                time.sleep(0.005)
                continue
            if allowed >= budget:
                time.sleep(0.005)
                continue
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, min(65536, budget - allowed))
            except BlockingIOError:
                continue
            allowed += len(chunk)
            self.read += len(chunk)
            if chunk:
                self.closed.clear()
                if self.keep:
                    self.data += chunk
            else:
                if self.read:
                    self.closed.set()
                # No writer at the moment: the time without one earns no
                # reading, or the next writer's first seconds would be
                # drained at once.
                allowed = budget
                time.sleep(0.005)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        os.close(self.fd)
