#!/usr/bin/env python3
"""Prints the medians of a results file of bench/run.sh or bench/update-run.sh.
  summarise.py peers RESULTS    per package every tool, and ours (each inflater) against the
                                fastest peer and, when there is one, against the baseline build
                                (extract_bench-baseline:INFLATER); the durable reader
                                (extract_bench:INFLATER:DURABILITY) is no peer, and is divided
                                by ours with the same inflater
  summarise.py update RESULTS   per package every tool, then every whole update run and every
                                floor divided by the floor without durability (floor_bench's own
                                figure, without its memory set-up: floor_bench:none, or
                                floor_bench:zlib for the zlib build), the program divided by the
                                floor of each durability, and by the baseline build
                                (update-baseline) when there is one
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
        # floor_bench's phases, then where its writing waited for the disk.
        phases = "  ".join(f"{k} {median(rs, k):.2f} s"
                           for k in ("inflate", "write", "floor", "queue", "sync", "logsync")
                           if k in rs[0] and (k not in ("queue", "sync") or median(rs, k) > 0))
        print(f"  {tool:28} {median(rs, 'wall'):9.2f} {median(rs, 'cpu'):10.2f} "
              f"{max(r['kib'] for r in rs) / 1024:9.1f}  {phases}".rstrip())


def peers(rows):
    for package, tools in rows.items():
        table(package, tools)
        others = [t for t in tools if not t.startswith("extract_bench")]
        fastest = min(others, key=lambda t: median(tools[t], "wall"))
        # The durable reader writes its files out, which no peer does: it is no part of the
        # comparison with them.
        durable = [t for t in tools if t.startswith("extract_bench:") and t.count(":") == 2]
        ratios = ", ".join(
            f"{t} {median(tools[t], 'wall') / median(tools[fastest], 'wall'):.2f}"
            for t in tools if t.startswith("extract_bench") and t not in durable)
        print(f"  ours / fastest peer ({fastest}): {ratios}")
        for tool in durable:
            plain = tool.rsplit(":", 1)[0]
            if plain in tools:
                ratio = median(tools[tool], "wall") / median(tools[plain], "wall")
                print(f"  {tool} / {plain}: {ratio:.2f}")
        for tool in tools:
            before = tool.replace("extract_bench:", "extract_bench-baseline:")
            if tool.startswith("extract_bench:") and before in tools:
                ratio = median(tools[tool], "wall") / median(tools[before], "wall")
                print(f"  {tool} / {before}: {ratio:.2f}")
        print()


def update(rows):
    for package, tools in rows.items():
        table(package, tools)
        wall = {t: median(rs, "wall") for t, rs in tools.items()}
        floor = {t: median(rs, "floor") for t, rs in tools.items() if "floor" in rs[0]}
        # Results of the time when floor_bench had no durability yet name it floor_bench.
        none = next((t for t in ("floor_bench:none", "floor_bench") if t in floor), None)
        if none is None:
            print()
            continue
        ratios = []
        for tool in tools:
            if tool.startswith("vandrel-helper") or tool == "update-baseline":
                # The zlib build's program against its own floor; the baseline's against today's.
                base = "floor_bench:zlib" if tool.endswith(":zlib") else none
                ratios.append(f"{tool} {wall[tool] / floor[base]:.2f}")
            elif tool.startswith("floor_bench:") and tool not in (none, "floor_bench:zlib"):
                ratios.append(f"{tool} {floor[tool] / floor[none]:.2f}")
        print(f"  / {none} ({floor[none]:.2f} s): {', '.join(ratios)}")
        durable = [t for t in floor if t.startswith("floor_bench:") and
                   t not in (none, "floor_bench:zlib")]
        if "vandrel-helper" in tools and durable:
            by_floor = ", ".join(f"{t.split(':')[1]} {wall['vandrel-helper'] / floor[t]:.2f}"
                                 for t in durable)
            print(f"  vandrel-helper / floor_bench of each durability: {by_floor}")
        # A durable update can take no less than the larger of its inflate and the disk's
        # durable write of its bytes.
        if "vandrel-helper" in tools and "disk-write" in tools:
            inflate = median(tools[none], "inflate")
            limit = max(inflate, wall["disk-write"])
            print(f"  vandrel-helper / max(inflate {inflate:.2f} s, disk-write "
                  f"{wall['disk-write']:.2f} s): {wall['vandrel-helper'] / limit:.2f}")
        if "vandrel-helper" in tools and "update-baseline" in tools:
            print(f"  vandrel-helper / update-baseline: "
                  f"{wall['vandrel-helper'] / wall['update-baseline']:.2f}")
        print()


{"peers": peers, "update": update}[sys.argv[1]](read(sys.argv[2]))
