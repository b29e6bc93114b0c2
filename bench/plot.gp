# Records per second against N, for the service, the peer and the limit.
#   gnuplot -e "in='bench-out/results.tsv'; out='bench-out/throughput.png'" bench/plot.gp
if (!exists("in")) in = 'bench-out/results.tsv'
if (!exists("out")) out = 'bench-out/throughput.png'
set terminal pngcairo size 1200,520 font ",11" noenhanced
set output out
set datafile separator "\t"
set key bottom left box opaque
set logscale x
set xlabel "records in the buffer file (N)"
set ylabel "records per second"
set yrange [0:*]
set grid
pick(b, s, col) = (strcol(1) eq b && column(2) == s) ? column(col) : 1/0
set multiplot layout 1,2
do for [b in "sqlite postgresql"] {
  set title b
  plot in skip 1 using 3:(pick(b, 100, 4)) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "service, 100-byte texts", \
       in skip 1 using 3:(pick(b, 512, 4)) with linespoints lw 2 pt 5 lc rgb "#1f77b4" dt 2 title "service, 512-byte texts", \
       in skip 1 using 3:(pick(b, 100, 5)) with linespoints lw 2 pt 7 lc rgb "#ff7f0e" title "peer (client tool), 100", \
       in skip 1 using 3:(pick(b, 512, 5)) with linespoints lw 2 pt 5 lc rgb "#ff7f0e" dt 2 title "peer (client tool), 512", \
       in skip 1 using 3:(pick(b, 100, 6)) with linespoints lw 2 pt 7 lc rgb "#2ca02c" title "limit (commit + synced byte), 100", \
       in skip 1 using 3:(pick(b, 512, 6)) with linespoints lw 2 pt 5 lc rgb "#2ca02c" dt 2 title "limit, 512"
}
unset multiplot
