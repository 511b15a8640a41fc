"""Prints the rows of a bench-results.jsonl file as one table."""
import json
import sys


def main(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    header = ("benchmark", "peer", "median", "spread (runs)", "target", "met?")
    table = []
    for r in rows:
        if "median" in r:
            median = f"{r['median']:.3f}x"
            spread = f"{r['low']:.3f}-{r['high']:.3f} ({r['runs']})"
        else:
            median, spread = "-", r.get("error", "")
        table.append((f"{r['program']}: {r['benchmark']}", r["peer"] or "-", median, spread, r["target"] or "-",
                      r["status"]))
    widths = [max(len(str(row[i])) for row in [header] + table) for i in range(len(header))]
    widths[0] = min(widths[0], 80)
    widths[1] = min(widths[1], 48)

    def line(row):
        cells = []
        for i, cell in enumerate(row):
            cell = str(cell)
            if len(cell) > widths[i]:
                cell = cell[: widths[i] - 1] + "~"
            cells.append(cell.rjust(widths[i]) if i in (2,) else cell.ljust(widths[i]))
        return "  ".join(cells).rstrip()

    print()
    print(f"benchmark table: ratio = peer time / our time, the median of the repetitions; above 1 means faster "
          f"than the peer (rows also in {path})")
    if any(r.get("quick") for r in rows):
        print("quick mode (BENCH_QUICK): fewer repetitions on smaller inputs, a smoke check rather than figures")
    print(line(header))
    for row in table:
        print(line(row))
    counts = {}
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    print("  ".join(f"{k}: {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main(sys.argv[1])
