"""ALSA devices made of ALSA's own plugins, for machines without a sound card."""
import pathlib

# Named devices with descriptions (what the listing shows); the null plugin
# takes whatever it is given.
NAMED = ["Test Speaker One", "Test Speaker Two"]


def asoundrc(home: pathlib.Path, extra: str = "") -> dict:
    """Writes home/.asoundrc with the named test devices and gives the
    environment that makes the program use it and nothing of the machine."""
    lines = []
    for i, name in enumerate(NAMED):
        lines.append(f'pcm.lvtest_{i} {{ type null hint {{ show on description "{name}" }} }}')
    (home / ".asoundrc").write_text("\n".join(lines) + "\n" + extra)
    return {
        "HOME": str(home),
        "XDG_CONFIG_HOME": None,
        # Keep any sound server of the machine out of the test.
        "PULSE_SERVER": str(home / "no-pulse"),
        "JACK_DEFAULT_SERVER": "lv-test-no-jack",
    }
