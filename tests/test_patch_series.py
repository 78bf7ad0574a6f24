"""The FFmpeg patch series: what it names is applied exactly, is part of the
build's cache key, and a patch that does not apply stops the build.

Runs libav_extensions/build-ffmpeg from a copy of that folder, with its own
cache, and in patch-only mode so that no test pays for a full build. The
FFmpeg tarball comes from the download cache that scripts/setup fills.
"""

import difflib
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
TARBALL = "ffmpeg_9.0.2.orig.tar.xz"
# Extraction of the tarball takes about two seconds; this is ample.
STEP_TIMEOUT = 120
# A small header that no build step rewrites.
TARGET = "libavutil/version.h"
MARKER = "/* lorvantine: patch series check */"


def real_downloads():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache")
    return pathlib.Path(cache) / "lorvantine" / "downloads"


class Extensions:
    """A copy of libav_extensions/ with its own cache and temporary folder."""

    def __init__(self, root: pathlib.Path):
        self.dir = root / "libav_extensions"
        shutil.copytree(REPO / "libav_extensions", self.dir)
        self.cache = root / "cache"
        self.tmp = root / "tmp"
        self.tmp.mkdir()
        self.trees = root / "trees"
        self.trees.mkdir()
        self.env = dict(os.environ)
        self.env.update(
            XDG_CACHE_HOME=str(self.cache),
            LV_DOWNLOADS=str(real_downloads()),
            TMPDIR=str(self.tmp),
        )
        self.env.pop("LV_FFMPEG_PATCH_ONLY", None)
        self.set_series([])

    def set_series(self, names):
        lines = ["# applied in order", ""] + list(names)
        (self.dir / "patches" / "series").write_text("\n".join(lines) + "\n")

    def run(self, *args, patch_only=None):
        env = dict(self.env)
        if patch_only is not None:
            env["LV_FFMPEG_PATCH_ONLY"] = str(patch_only)
        # Its own process group, so that a time-out also ends a make it started.
        with subprocess.Popen(
            [str(self.dir / "build-ffmpeg"), *args],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        ) as proc:
            try:
                out, err = proc.communicate(timeout=STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def prefix(self):
        result = self.run("--print-prefix")
        assert result.returncode == 1, result.stderr  # never built in this cache
        return result.stdout.strip()

    def tree(self, name):
        target = self.trees / name
        result = self.run(patch_only=target)
        assert result.returncode == 0, result.stderr
        assert pathlib.Path(result.stdout.strip().splitlines()[-1]) == target
        return target

    def cached_prefixes(self):
        root = self.cache / "lorvantine"
        return sorted(p.name for p in root.glob("ffmpeg-*")) if root.exists() else []


def make_patch(original: str, changed: str) -> str:
    diff = difflib.unified_diff(
        original.splitlines(keepends=True),
        changed.splitlines(keepends=True),
        fromfile="a/" + TARGET,
        tofile="b/" + TARGET,
    )
    return "".join(diff)


def with_marker(text: str, marker: str = MARKER, where: float = 0.5) -> str:
    lines = text.splitlines(keepends=True)
    # Well inside the file, so the hunk has context on both sides.
    at = int(len(lines) * where)
    return "".join(lines[:at] + [marker + "\n"] + lines[at:])


@pytest.fixture
def ext(tmp_path):
    if not (real_downloads() / TARBALL).is_file():
        pytest.fail(f"{real_downloads() / TARBALL} is missing: run scripts/setup first")
    try:
        yield Extensions(tmp_path)
        # Whatever happened, the script must not leave work folders behind.
        leftovers = list((tmp_path / "tmp").iterdir())
        assert not leftovers, leftovers
    finally:
        # Extracted trees are large; do not leave them to pytest's retention.
        shutil.rmtree(tmp_path, ignore_errors=True)


def test_series_is_applied_and_keys_the_cache(ext):
    empty_prefix = ext.prefix()
    pristine = (ext.tree("pristine") / TARGET).read_text()
    assert MARKER not in pristine

    patches = ext.dir / "patches"
    (patches / "0001-marker.patch").write_text(make_patch(pristine, with_marker(pristine)))
    ext.set_series(["0001-marker.patch"])
    patched_prefix = ext.prefix()
    assert patched_prefix != empty_prefix
    assert (ext.tree("patched") / TARGET).read_text() == with_marker(pristine)

    # The same patch name with other contents is another build.
    changed = with_marker(pristine, MARKER + " changed")
    (patches / "0001-marker.patch").write_text(make_patch(pristine, changed))
    assert ext.prefix() not in (empty_prefix, patched_prefix)

    # The project's new files are part of the key and land in the tree.
    (patches / "0001-marker.patch").write_text(make_patch(pristine, with_marker(pristine)))
    new_file = ext.dir / "src" / "libavformat" / "lv_marker.h"
    new_file.parent.mkdir(parents=True)
    new_file.write_text("/* new file of the project */\n")
    assert ext.prefix() not in (empty_prefix, patched_prefix)
    tree = ext.tree("with-src")
    assert (tree / "libavformat" / "lv_marker.h").read_text() == new_file.read_text()
    assert MARKER in (tree / TARGET).read_text()

    # Taking both out again gives back the key of the untouched tree.
    shutil.rmtree(ext.dir / "src" / "libavformat")
    ext.set_series([])
    assert ext.prefix() == empty_prefix
    assert (ext.tree("reverted") / TARGET).read_text() == pristine
    assert ext.cached_prefixes() == []


def test_patch_that_does_not_apply_stops_the_build(ext):
    pristine = (ext.tree("pristine") / TARGET).read_text()
    patches = ext.dir / "patches"
    (patches / "0001-marker.patch").write_text(make_patch(pristine, with_marker(pristine)))
    # A hunk elsewhere in the file whose first context line is not what the
    # file says: patch's default fuzz would still apply it, --fuzz=0 must not.
    stale = make_patch(pristine, with_marker(pristine, MARKER + " again", where=0.25)).splitlines(True)
    first_context = next(i for i, line in enumerate(stale) if line.startswith("@@")) + 1
    assert stale[first_context].startswith(" ")
    stale[first_context] = " /* not what the file says */\n"
    (patches / "0002-stale-context.patch").write_text("".join(stale))
    ext.set_series(["0001-marker.patch", "0002-stale-context.patch"])

    # A real build, not patch-only: it must stop before configure.
    result = ext.run()
    assert result.returncode != 0
    assert "patch 0002-stale-context.patch does not apply" in result.stderr
    assert "0001-marker.patch does not apply" not in result.stderr
    assert result.stdout == ""
    assert ext.cached_prefixes() == []
    assert ext.run("--print-prefix").returncode == 1

    # A series naming a patch that is not there fails at once, naming it.
    ext.set_series(["0003-missing.patch"])
    result = ext.run("--print-prefix")
    assert result.returncode not in (0, 1)
    assert "0003-missing.patch" in result.stderr
