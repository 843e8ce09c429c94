# Throughput and p99 latency against connections, qel-statd beside the baseline.
set terminal pngcairo size 1100,450 font ",10"
set multiplot layout 1,2
set logscale x 2
set xlabel "connections"
set key top left
set grid
set title "throughput (requests/s)"
set format y "%.1s%c"
plot data index 0 using 2:3 with linespoints title "rtt qel-statd", \
     data index 0 using 2:4 with linespoints dashtype 2 title "rtt baseline", \
     data index 1 using 2:3 with linespoints title "report qel-statd", \
     data index 1 using 2:4 with linespoints dashtype 2 title "report baseline"
set title "p99 latency (µs)"
set format y "%g"
set logscale y
plot data index 0 using 2:5 with linespoints title "rtt qel-statd", \
     data index 0 using 2:6 with linespoints dashtype 2 title "rtt baseline", \
     data index 1 using 2:5 with linespoints title "report qel-statd", \
     data index 1 using 2:6 with linespoints dashtype 2 title "report baseline"
unset multiplot
