#!/usr/bin/env python3
"""Prints the medians of a results file of bench/run.sh or bench/update-run.sh.
  summarise.py peers RESULTS    per package every tool, and ours (each inflater) against the
                                fastest peer and, when there is one, against the baseline build
                                (extract_bench-baseline:INFLATER)
  summarise.py update RESULTS   per package every tool, and the whole update run against the
                                floor (floor_bench's own figure, without its memory set-up) and,
                                when there is one, against the baseline build (update-baseline)
A results line is "PACKAGE TOOL RUN WALL USER SYS PEAK_KIB [NAME=SECONDS ...]"; lines starting
with # are comments."""
import statistics
import sys


def read(path):
    rows = {}  # package -> tool -> list of {wall, cpu, kib, extras}
    for line in open(path):
        if not line.strip() or line.startswith("#"):
            continue
        package, tool, _run, wall, user, sys_, kib, *extras = line.split()
        row = {"wall": float(wall), "cpu": float(user) + float(sys_), "kib": int(kib)}
        row.update((k, float(v)) for k, v in (e.split("=") for e in extras))
        rows.setdefault(package, {}).setdefault(tool, []).append(row)
    return rows


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def table(package, tools):
    runs = len(next(iter(tools.values())))
    print(f"{package} ({runs} run{'s' if runs > 1 else ''})")
    print(f"  {'tool':28} {'median s':>9} {'user+sys s':>10} {'peak MiB':>9}")
    for tool, rs in tools.items():
        phases = "  ".join(f"{k} {median(rs, k):.2f} s" for k in ("inflate", "write", "floor")
                           if k in rs[0])
        print(f"  {tool:28} {median(rs, 'wall'):9.2f} {median(rs, 'cpu'):10.2f} "
              f"{max(r['kib'] for r in rs) / 1024:9.1f}  {phases}".rstrip())


def peers(rows):
    for package, tools in rows.items():
        table(package, tools)
        others = [t for t in tools if not t.startswith("extract_bench")]
        fastest = min(others, key=lambda t: median(tools[t], "wall"))
        ratios = ", ".join(
            f"{t} {median(tools[t], 'wall') / median(tools[fastest], 'wall'):.2f}"
            for t in tools if t.startswith("extract_bench"))
        print(f"  ours / fastest peer ({fastest}): {ratios}")
        for tool in tools:
            before = tool.replace("extract_bench:", "extract_bench-baseline:")
            if tool.startswith("extract_bench:") and before in tools:
                ratio = median(tools[tool], "wall") / median(tools[before], "wall")
                print(f"  {tool} / {before}: {ratio:.2f}")
        print()


def update(rows):
    for package, tools in rows.items():
        table(package, tools)
        for tool in tools:
            if not tool.startswith("vandrel-helper") and tool != "update-baseline":
                continue
            # The baseline's whole run is held against the floor of today's build.
            floor = "floor_bench" if tool == "update-baseline" else \
                tool.replace("vandrel-helper", "floor_bench")
            ratio = median(tools[tool], "wall") / median(tools[floor], "floor")
            print(f"  {tool} / floor ({floor}): {ratio:.2f}")
        if "vandrel-helper" in tools and "update-baseline" in tools:
            ratio = median(tools["vandrel-helper"], "wall") / median(tools["update-baseline"], "wall")
            print(f"  vandrel-helper / update-baseline: {ratio:.2f}")
        print()


{"peers": peers, "update": update}[sys.argv[1]](read(sys.argv[2]))
