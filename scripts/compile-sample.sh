#!/usr/bin/env bash
# Compiles a fixed list of translation units one at a time with the build's
# own command lines (ccache off, precompiled headers as built) and prints each
# one's CPU seconds (user + sys) and peak memory, then their sum and maximum.
# Usage: scripts/compile-sample.sh BUILD_DIR LIST_FILE  (one source path per line)
set -euo pipefail
build=$(cd "$1" && pwd)
list=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$build"
ninja -t compdb > "$build/.sample-compdb.json"
python3 - "$build/.sample-compdb.json" "$root" "$list" <<'PY'
import json, os, re, shlex, subprocess, sys, tempfile
db, root, listing = sys.argv[1:]
cmds = {e["file"]: e for e in json.load(open(db))}
total, peak = 0.0, 0
for src in open(listing).read().split():
    entry = cmds[os.path.join(root, src)]
    args = shlex.split(entry["command"])
    while args and args[0] in ("env",) or (args and "=" in args[0] and not args[0].startswith("-")):
        args.pop(0)
    if args and args[0].endswith("ccache"):
        args.pop(0)
    out, skip = [], 0
    for a in args:
        if skip: skip -= 1; continue
        if a in ("-MT", "-MF", "-o"): skip = 1; continue
        if a == "-MD": continue
        out.append(a)
    out += ["-o", "/dev/null"]
    with tempfile.NamedTemporaryFile("r") as t:
        env = dict(os.environ, CCACHE_DISABLE="1")
        subprocess.run(["/usr/bin/time", "-v", "-o", t.name] + out, cwd=entry["directory"], env=env, check=True)
        text = t.read()
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", text).group(1))
    syst = float(re.search(r"System time \(seconds\): ([\d.]+)", text).group(1))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    total += user + syst; peak = max(peak, rss)
    print(f"{user + syst:8.2f} s {rss // 1024:6d} MiB  {src}", flush=True)
print(f"total CPU {total:.1f} s, peak RSS {peak // 1024} MiB")
PY
rm -f "$build/.sample-compdb.json"
