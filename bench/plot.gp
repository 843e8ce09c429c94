# Throughput and p99 latency against connections: qel-statd beside the one-record baseline and
# the batching baseline. Columns: connections, req/s (statd, one-record, batching), p99 (same).
set terminal pngcairo size 1100,450 font ",10"
set multiplot layout 1,2
set logscale x 2
set xlabel "connections"
set key top left
set grid
set title "throughput (requests/s)"
set format y "%.1s%c"
plot data index 0 using 1:2 with linespoints lc 1 title "rtt qel-statd", \
     data index 0 using 1:3 with linespoints lc 1 dashtype 2 title "rtt one-record", \
     data index 0 using 1:4 with linespoints lc 1 dashtype 3 title "rtt batching", \
     data index 1 using 1:2 with linespoints lc 2 title "report qel-statd", \
     data index 1 using 1:3 with linespoints lc 2 dashtype 2 title "report one-record", \
     data index 1 using 1:4 with linespoints lc 2 dashtype 3 title "report batching"
set title "p99 latency (µs)"
set format y "%g"
set logscale y
plot data index 0 using 1:5 with linespoints lc 1 title "rtt qel-statd", \
     data index 0 using 1:6 with linespoints lc 1 dashtype 2 title "rtt one-record", \
     data index 0 using 1:7 with linespoints lc 1 dashtype 3 title "rtt batching", \
     data index 1 using 1:5 with linespoints lc 2 title "report qel-statd", \
     data index 1 using 1:6 with linespoints lc 2 dashtype 2 title "report one-record", \
     data index 1 using 1:7 with linespoints lc 2 dashtype 3 title "report batching"
unset multiplot
