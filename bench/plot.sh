#!/usr/bin/env bash
# Draws the chart of a benchmark table: bench/plot.sh latest.csv latest.png
set -euo pipefail
csv=$1
png=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Splits the table into one small data file per panel (the notes hold commas, so a real CSV reader).
python3 - "$csv" "$tmp" <<'EOF'
import csv, math, sys
rows = list(csv.DictReader(open(sys.argv[1])))
out = sys.argv[2]

def label(r):
    return (r["benchmark"] + " " + r["case"]).replace('"', "'")

def num(v):
    try:
        f = float(v)
        return f if not math.isnan(f) else None
    except ValueError:
        return None

with open(out + "/lower.dat", "w") as lo, open(out + "/higher.dat", "w") as hi:
    for r in rows:
        g, ratio = r["goal"], num(r["ratio"])
        if ratio is None:
            continue
        if g.startswith("ratio <="):
            lo.write('"%s" %g %s\n' % (label(r), ratio, g.split()[-1]))
        elif g.startswith("ratio >="):
            hi.write('"%s" %g %s\n' % (label(r), ratio, g.split()[-1]))

start = {}
for r in rows:
    if r["benchmark"] != "startup":
        continue
    mem = r["case"].replace("--mem=", "")
    s = start.setdefault(mem, {})
    if r["subject"] == "dravo-quib" and r["reference"] == "floor":
        s["quib"], s["floor"] = num(r["median"]), num(r["ref_median"])
    elif r["subject"] == "qemu microvm":
        s["qemu"] = num(r["median"])
with open(out + "/startup.dat", "w") as f:
    for mem, s in start.items():
        q = s.get("qemu")
        f.write('"%s MiB" %g %g %s\n' % (mem, s.get("quib", 0), s.get("floor", 0), "NaN" if q is None else "%g" % q))

with open(out + "/absolute.dat", "w") as f:
    for r in rows:
        g, m = r["goal"], num(r["median"])
        if m is None or not (g.startswith("<") or g.startswith(">=")) or g.startswith("ratio"):
            continue
        target = float(g.split()[1])
        f.write('"%s (%s)" %g %g\n' % (label(r), r["unit"], m, target))

# Which panels have data: a partial run (--only=...) leaves some empty.
import os
with open(out + "/have.gp", "w") as f:
    for name in ("lower", "higher", "startup", "absolute"):
        f.write("have_%s = %d\n" % (name, os.path.getsize(out + "/" + name + ".dat") > 0))
EOF

gnuplot <<EOF
set terminal pngcairo size 1400,1000 font ",10"
set output "$png"
load "$tmp/have.gp"
empty = "set label 1 \"not measured in this run\" at graph 0.5, graph 0.5 center; set xrange [0:1]; set yrange [0.5:1]; plot 1e-9 notitle; unset label 1; set autoscale x"
set multiplot layout 2,2 title "dravo-quib benchmarks (medians; goal marked by a red dash)"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.6 absolute
set offsets 0.5, 0.5, 0, 0
set grid ytics
set key off
set xtics rotate by -30 left

set title "Time against the reference (lower is better)"
set ylabel "ratio"
set yrange [0:1.45]
if (have_lower) {
plot "$tmp/lower.dat" using 0:2:xtic(1) with boxes lc rgb "#4477aa", \
     "" using 0:3 with points pt 5 ps 0 lc rgb "red", \
     "" using 0:3:(0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:3:(-0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:2:(sprintf("%.2f", \$2)) with labels offset 0,0.7
} else {
    eval empty
}

set title "Rate against the floor, QEMU against dravo-quib (higher is better)"
set ylabel "ratio (log scale)"
set logscale y
set yrange [0.3:100]
if (have_higher) {
plot "$tmp/higher.dat" using 0:2:xtic(1) with boxes lc rgb "#228833", \
     "" using 0:3:(0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:3:(-0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:2:(sprintf("%.2f", \$2)) with labels offset 0,0.7
} else {
    eval empty
}
unset logscale y

set title "Start-up to halt, whole process"
set ylabel "ms (log scale)"
set logscale y
set yrange [0.5:500]
set key top left
set style histogram clustered gap 1
set boxwidth 0.9 relative
set offsets 0, 0, 0, 0
set xtics norotate
if (have_startup) {
plot "$tmp/startup.dat" using 2:xtic(1) title "dravo-quib" lc rgb "#4477aa", \
     "" using 3 title "floor" lc rgb "#bbbbbb", \
     "" using 4 title "QEMU microvm" lc rgb "#ee6677"
} else {
    eval empty
}
unset logscale y
set key off
set offsets 0.5, 0.5, 0.3, 0

set title "Absolute goals: figure / goal (memory: below 1 meets it; density: above 1 does)"
set ylabel "figure / goal"
set yrange [0:*]
set boxwidth 0.6 absolute
set xtics rotate by -30 left
if (have_absolute) {
plot "$tmp/absolute.dat" using 0:(\$2/\$3):xtic(1) with boxes lc rgb "#aa3377", \
     "" using 0:(1):(0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:(1):(-0.3):(0) with vectors nohead lw 3 lc rgb "red", \
     "" using 0:(\$2/\$3):(sprintf("%.0f %s", \$2, "")) with labels offset 0,0.7
} else {
    eval empty
}
unset multiplot
EOF
