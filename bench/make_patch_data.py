#!/usr/bin/env python3
"""Two releases of a player for the binary-patch benchmark, the second made
from the first the way real updates change files:

- data/content.pak: an archive of 64 KiB blocks of already-compressed
  (random) assets; the next release rewrites 2% of its blocks and inserts a
  few new ones, shifting everything after them;
- bin/player.exe: an executable rebuilt after a small change: a few hundred
  bytes of new code in the middle, and from there on one 4-byte address in
  every 4 KiB moved;
- text/*.txt: text-like files, a quarter of them edited in a few places;
- data/unchanged.pak: a file both releases share.

  make_patch_data.py V1_DIR V2_DIR [ARCHIVE_MIB]

Prints one JSON object: the bytes that really changed per file (rewritten
and inserted bytes; for edits, the new text) and in all, for comparison with
what an update transfers. Deterministic for a given size.
"""
import json
import os
import random
import sys

BLOCK = 64 << 10


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    v1, v2 = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    rng = random.Random(21)
    changed = {}

    # The archive, written block by block so memory stays small.
    blocks = mib * (1 << 20) // BLOCK
    rewrite = set(rng.sample(range(blocks), max(1, blocks * 2 // 100)))
    inserts = set(rng.sample(range(blocks), 3))
    os.makedirs(os.path.join(v1, "data"), exist_ok=True)
    os.makedirs(os.path.join(v2, "data"), exist_ok=True)
    with open(os.path.join(v1, "data/content.pak"), "wb") as a, \
            open(os.path.join(v2, "data/content.pak"), "wb") as b:
        for i in range(blocks):
            block = rng.randbytes(BLOCK)
            a.write(block)
            if i in inserts:
                b.write(rng.randbytes(BLOCK))
            b.write(rng.randbytes(BLOCK) if i in rewrite else block)
    changed["data/content.pak"] = (len(rewrite) + len(inserts)) * BLOCK

    # The executable.
    exe = bytearray(rng.randbytes(24 << 20))
    write(os.path.join(v1, "bin/player.exe"), exe)
    at = len(exe) * 2 // 5
    new_code = rng.randbytes(384)
    exe[at:at] = new_code
    moved = 0
    for off in range(at + len(new_code), len(exe) - 4, 4096):
        exe[off:off + 4] = rng.randbytes(4)
        moved += 4
    write(os.path.join(v2, "bin/player.exe"), exe)
    changed["bin/player.exe"] = len(new_code) + moved

    # Text files: words from a small vocabulary, so they compress as text does.
    words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
             for _ in range(4000)]
    text_changed = 0
    for n in range(200):
        lines = [" ".join(rng.choice(words) for _ in range(12)) for _ in range(1500)]
        name = f"text/notes{n:03d}.txt"
        write(os.path.join(v1, name), ("\n".join(lines) + "\n").encode())
        if n % 4 == 0:
            for _ in range(3):
                i = rng.randrange(len(lines))
                new = " ".join(rng.choice(words) for _ in range(12))
                lines[i] = new
                text_changed += len(new)
        write(os.path.join(v2, name), ("\n".join(lines) + "\n").encode())
    changed["text/*.txt"] = text_changed

    shared = rng.randbytes(8 << 20)
    write(os.path.join(v1, "data/unchanged.pak"), shared)
    write(os.path.join(v2, "data/unchanged.pak"), shared)

    print(json.dumps({"changed_bytes": changed, "changed_total": sum(changed.values())}))


if __name__ == "__main__":
    main()
