# Records per second against N, for the service, the peer and the limit.
#   gnuplot -e "in='bench-out/results.tsv'; out='bench-out/throughput.png'" bench/plot.gp
if (!exists("in")) in = 'bench-out/results.tsv'
if (!exists("out")) out = 'bench-out/throughput.png'
set terminal pngcairo size 1100,900 font ",11" noenhanced
set output out
set datafile separator "\t"
set key outside right top
set logscale x
set xrange [600:160000]
set xlabel "records in the buffer file (N)"
set ylabel "records per second"
set yrange [0:*]
set grid
# Column 11 is the synced byte: the peer marks nothing, so "peer + byte" is
# the same durable work as the service's.
pick(b, s, col) = (strcol(1) eq b && column(2) == s) ? column(col) : 1/0
peerbyte(b, s) = (strcol(1) eq b && column(2) == s) ? 1e6 / (column(8) + column(11)) : 1/0
set multiplot layout 2,1
do for [b in "sqlite postgresql"] {
  set title b
  plot in skip 1 using 3:(pick(b, 100, 4)) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "service, 100-byte texts", \
       in skip 1 using 3:(pick(b, 512, 4)) with linespoints lw 2 pt 5 lc rgb "#1f77b4" dt 2 title "service, 512", \
       in skip 1 using 3:(pick(b, 100, 6)) with linespoints lw 2 pt 7 lc rgb "#2ca02c" title "limit: commit + synced byte, 100", \
       in skip 1 using 3:(pick(b, 512, 6)) with linespoints lw 2 pt 5 lc rgb "#2ca02c" dt 2 title "limit, 512", \
       in skip 1 using 3:(pick(b, 100, 5)) with linespoints lw 2 pt 7 lc rgb "#ff7f0e" title "peer (client tool), 100", \
       in skip 1 using 3:(pick(b, 512, 5)) with linespoints lw 2 pt 5 lc rgb "#ff7f0e" dt 2 title "peer, 512", \
       in skip 1 using 3:(peerbyte(b, 100)) with linespoints lw 1 pt 6 lc rgb "#d62728" title "peer + synced byte, 100", \
       in skip 1 using 3:(peerbyte(b, 512)) with linespoints lw 1 pt 4 lc rgb "#d62728" dt 2 title "peer + synced byte, 512"
}
unset multiplot
