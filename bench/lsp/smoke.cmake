# Runs lsp_bench with tiny counts and checks that it ends well and printed every row with
# figures. Nothing here is timed: the figures of so short a run mean nothing.
#   cmake -DLSP_BENCH=path/to/lsp_bench -DSHIM=path/to/kestal-relay-shim -P smoke.cmake
execute_process(
  COMMAND ${LSP_BENCH} --rounds 3 --warmup 2 --latency-requests 5 --throughput-requests 12
          --window 4 --carriers 1 --stop-frame-kb 256 --stop-limit-mb 16 --stop-stall-ms 300
          --compare "again=${SHIM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 50)
message("${out}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "lsp_bench ended with ${status}:\n${err}")
endif()

set(number "[0-9]+\\.[0-9]")
set(rows)
foreach(size "200 B" "20 KB" "1.4 MB")
  foreach(via direct pump shim again)
    list(APPEND rows "\n${via} +${size} +${number}+ +${number}+ ")
  endforeach()
endforeach()
list(APPEND rows "\nshim\\+1 carriers +1.4 MB +${number}+ +${number}+ "
     "\nshim stops-reading +[0-9]+ [KM]iB .* ${number}+ +-\n"
     "stops-reading: ${number} MiB of ${number} MiB offered were accepted"
     "\n  200 B  shim added p50 " "\n  20 KB  shim added p50 " "\n  1.4 MB shim p50 "
     "\n  1.4 MB 1 carriers: p50 " "\n  200 B  again: added p50 " "\n  1.4 MB again: added p50 "
     "\n  RSS    shim " "\n  RSS    stops-reading: ${number} MiB ")
foreach(row IN LISTS rows)
  if(NOT out MATCHES "${row}")
    message(FATAL_ERROR "lsp_bench printed no line matching '${row}'")
  endif()
endforeach()
