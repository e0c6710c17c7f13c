# Draws the scaling run (build/bench/scaling.dat, from bench/scaling.sh):
# seconds and peak memory against rows a side, on log scales, one line per
# program. A gap in a line: that size was not run, or ran out of memory.
#
#   gnuplot -e "data='build/bench/scaling.dat'; budget='32M'; note=''" bench/scaling.gp > docs/scaling.svg
#
# `note` (may be empty) is printed under the key: the programs that ran
# out of memory at every size, which have no line.
set terminal svg size 1100,440 dynamic noenhanced font "sans,12" background rgb "white"
set datafile missing NaN
set logscale xy
set grid
set key at screen 0.995, 0.9 right top Left reverse
set xlabel "rows a side (two tables, unique keys)"
set format x "%.0s%c"
array title[7] = ["zundervik", "zundervik, ZUNDERVIK_MEMORY=".budget, "GNU sort + join", \
                  "sqlite3", "DuckDB, 64 MB limit", "DuckDB, 256 MB limit", "DuckDB, 1 GB limit"]
if (note ne "") set label 1 note at screen 0.72, 0.5 left
set multiplot layout 1, 2 margins 0.07, 0.7, 0.12, 0.93 spacing 0.08
set title "time"
set ylabel "seconds"
programs = 7
plot for [i = 1:programs] data using 1:(column(i + 1)) with linespoints title title[i]
unset label 1
set title "peak memory"
set ylabel "MiB (largest resident set)"
plot for [i = 1:programs] data using 1:(column(i + 1 + programs)) with linespoints notitle
unset multiplot
