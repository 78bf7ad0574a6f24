#!/usr/bin/python3
"""Seeks and bytes read by opening chained Ogg Vorbis files of long links
(and by one seek to 30 s before the end), and when the duration becomes
known, through bench/ogg_open_cost. Prints one line a file; asserts nothing.

    bench/ogg_open_cost.py [--binary build/release/bench/ogg_open_cost] [--keep DIR]

The files: 30 links of about 3.7 MB (about 112 MB) and 200 links of about
640 KB (about 128 MB), noise at the top quality, each link encoded on its
own with a serial number of its own.
"""
import argparse
import concurrent.futures
import pathlib
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
FILES = [("thirty.ogg", 30, 75), ("two-hundred.ogg", 200, 13)]


def encode(path, seconds, serial):
    subprocess.run([*FF, "-f", "lavfi", "-i", f"anoisesrc=seed={serial}:amplitude=0.5:duration={seconds}", "-ac",
                    "2", "-c:a", "libvorbis", "-q:a", "10", "-serial_offset", str(serial), str(path)], check=True)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/bench/ogg_open_cost"))
    parser.add_argument("--keep", help="make the files here (and reuse them)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(args.keep or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        paths = []
        for name, links, seconds in FILES:
            path = folder / name
            if not path.exists():
                with concurrent.futures.ThreadPoolExecutor() as pool:
                    parts = list(pool.map(lambda i: encode(folder / f"{name}.{i}.ogg", seconds, 10000 + i),
                                          range(links)))
                with open(path, "wb") as out:
                    for part in parts:
                        out.write(part.read_bytes())
                        part.unlink()
            paths.append(f"{path}={links * seconds}")
        subprocess.run([args.binary, *paths], check=True)


if __name__ == "__main__":
    main()
