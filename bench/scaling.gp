# Draws the scaling run (docs/scaling.dat, from bench/scaling.sh): seconds
# and peak memory against rows a side, on log scales, one line per
# program, with the key under both panels. A gap in a line: that size was
# not run, or ran out of memory.
#
#   gnuplot -e "data='docs/scaling.dat'; budget='32M'; note=''" bench/scaling.gp > docs/scaling.svg
#
# (the picture of the README: note='DuckDB 64MB: out of memory at every size').
#
# `note` (may be empty) is printed under the key: the programs that ran
# out of memory at every size, which have no line.
set terminal svg size 900,540 dynamic noenhanced font "sans,13" background rgb "white"
set datafile missing NaN
programs = 7
array title[programs] = ["zundervik", "zundervik, ZUNDERVIK_MEMORY=".budget, "GNU sort + join", \
                         "sqlite3", "DuckDB, 64 MB limit", "DuckDB, 256 MB limit", "DuckDB, 1 GB limit"]

# The x axis spans the sizes that were run, with a little room on each
# side, and each size is a labelled tic.
stats data using 1 nooutput
set logscale xy
set xrange [STATS_min / 1.5 : STATS_max * 1.5]
size(n) = n >= 1e6 ? sprintf("%gM", n / 1e6) : sprintf("%gk", n / 1e3)
# Room above and below the points, so that none sits on the border.
set autoscale yfix
set offsets 0, 0, graph 0.08, graph 0.08
set grid
# A log axis spanning less than two decades needs the tics between the
# powers of ten to be read: 2 and 5 times each, labelled.
do for [e = -3:6] {
  set ytics add (sprintf("%g", 2 * 10.0**e) 2 * 10.0**e, sprintf("%g", 5 * 10.0**e) 5 * 10.0**e)
}
set xlabel "rows a side (two tables, unique keys)"

set key at screen 0.1, 0.075 left bottom Left reverse maxrows 3 width 2 samplen 3
if (note ne "") set label 1 note at screen 0.11, 0.035 left
set multiplot layout 1, 2 margins 0.1, 0.98, 0.34, 0.92 spacing 0.12
set title "time"
set ylabel "seconds"
plot for [i = 1:programs] data using 1:(column(i + 1)):xtic(size($1)) with linespoints title title[i]
unset label 1
unset key
set title "peak memory"
set ylabel "MiB (largest resident set)"
plot for [i = 1:programs] data using 1:(column(i + 1 + programs)):xtic(size($1)) with linespoints
unset multiplot
