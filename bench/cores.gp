# Draws the cores run (docs/cores.dat, from bench/cores.sh): seconds of
# the tool and of DuckDB against the cores they were given, on log scales
# (the ideal speed-up is a line of slope -1).
#
#   gnuplot -e "data='docs/cores.dat'; rows='10,000,000'" bench/cores.gp > docs/cores.svg
set terminal svg size 720,460 dynamic noenhanced font "sans,13" background rgb "white"
set logscale xy 2
set grid
stats data using 1 nooutput
set xrange [STATS_min / 1.3 : STATS_max * 1.3]
set xtics ()
do for [i = 0:STATS_records - 1] {
  stats data every ::i::i using 1 nooutput
  set xtics add (sprintf("%d", STATS_min) STATS_min)
}
set autoscale yfix
set offsets 0, 0, graph 0.08, graph 0.08
set xlabel "cores (taskset; DuckDB with as many threads)"
set ylabel "seconds (log scale)"
set title "Two tables of ".rows." rows a side on unique keys"
set key top right
plot data using 1:2 with linespoints lw 2 pt 7 title "zundervik (default budget)", \
     data using 1:3 with linespoints lw 2 pt 5 title "DuckDB (npm @duckdb/node-api, 4GB limit)"
