# Helpers of the benchmark scripts (sourced, not run): the peers' scripts
# for a workload, the tool's result rows, and interleaved timing. The
# scripts run in the workload directory and set `runs`.

# The tool's result rows: the output file after the copy of the input, the
# empty line and the header line.
tool_rows() { tail -n +$(($(wc -l < "$1.txt") + 4)) "$1.out"; }

# Column order of the tool's result: the left input's own columns, then all
# columns of the right input, table by table.
joined_columns() {
  local columns=() line table entries entry kept
  while IFS='|' read -r table entries; do
    IFS='|' read -r -a entries <<< "$entries"
    kept=()
    for entry in ${columns[@]+"${columns[@]}"}; do
      [[ " ${entries[*]} " == *" $entry "* ]] || kept+=("$entry")
    done
    columns=(${kept[@]+"${kept[@]}"} "${entries[@]}")
  done < <(awk -F'|' '{ printf "%s", $1; for (i = 2; i <= NF; i++) { gsub(/ /, "_", $i); printf "|%s", $i } print "" }' "$1.tables")
  printf '%s\n' "${columns[@]}"
}

sqlite_script() {
  local w=$1 table entries select="" from="" column
  {
    echo ".mode list"
    while IFS='|' read -r table entries; do
      IFS='|' read -r -a entries <<< "$entries"
      local defs=""
      for column in "${entries[@]}"; do defs+="${defs:+, }\"${column// /_}\" TEXT"; done
      echo "CREATE TABLE $table ($defs);"
      echo ".import --csv ${w}_$table.csv $table"
      from+="${from:+ NATURAL JOIN }$table"
    done < "$w.tables"
    for column in $(joined_columns "$w"); do select+="${select:+ || ',' || }\"$column\""; done
    echo ".output $w.sqlite.out"
    echo "SELECT DISTINCT $select AS row FROM $from ORDER BY row;"
  } > "$w.sql"
}

# The same join for DuckDB (bench/duckdb_join.mjs runs it): every column
# read as text, as sqlite3 reads it, the rows written one to a line.
duckdb_script() {
  local w=$1 table entries select="" from="" column
  {
    while IFS='|' read -r table entries; do
      IFS='|' read -r -a entries <<< "$entries"
      local defs=""
      for column in "${entries[@]}"; do defs+="${defs:+, }'${column// /_}': 'VARCHAR'"; done
      echo "CREATE TABLE $table AS SELECT * FROM read_csv('${w}_$table.csv', header = false, quote = '\"', escape = '\"', columns = {$defs});"
      from+="${from:+ NATURAL JOIN }$table"
    done < "$w.tables"
    for column in $(joined_columns "$w"); do select+="${select:+ || ',' || }\"$column\""; done
    echo "COPY (SELECT DISTINCT $select AS row FROM $from ORDER BY row) TO '$w.duckdb.out' (FORMAT csv, HEADER false, QUOTE '', DELIMITER '\t');"
  } > "$w.duckdb.sql"
}

coreutils_script() {
  local w=$1
  if [ "$w" = w5 ]; then
    # No common column: every row pairs with every row (an absent field is
    # an empty key on both sides).
    echo "join -t, -j 9 -o 1.1,1.2,2.1,2.2 ${w}_A.csv ${w}_B.csv | sort -u > $w.coreutils.out" > "$w.coreutils.sh"
  else
    echo "sort -t, -k1,1 ${w}_A.csv > $w.a && sort -t, -k1,1 ${w}_B.csv > $w.b && join -t, -o 1.2,0,2.2 $w.a $w.b | sort -u > $w.coreutils.out" > "$w.coreutils.sh"
  fi
}

median_ms() {  # hyperfine's CSV: command,mean,stddev,median,...
  awk -F, 'NR > 1 { printf "%.1f\n", $4 * 1000 }' "$1"
}

# Times the given commands in turns: one warm-up round, then $runs rounds in
# which every command runs once, so a slow spell of this shared machine
# falls on all of them alike. Each command runs under GNU time through
# bash, after a sync, so that no program pays for writing back what the
# one before it wrote. Right before each command the same launch of an
# empty command is timed too; the median of those (the launcher's own
# time) is taken off the command's median, as hyperfine does for its
# shell. Sets medians (ms), launcher_ms (the median launcher time
# of all commands) and peaks (largest resident set in KB, from GNU time).
# When `before_each` is set, it is run (not timed) before every command:
# a script removes the files the programs write there, so that none of
# them pays for freeing an old output of the round before.
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
time_us() {  # prints the wall time of bash -c "$1" under GNU time, in us
  local start end
  start=${EPOCHREALTIME/./}
  /usr/bin/time -o peak.last -f %M bash -c "$1" >/dev/null 2>&1
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}
measure_interleaved() {
  local round i sample
  local -a commands=("$@") times=() launches=()
  local all_launches=""
  # WARMUP=0 leaves out the warm-up round (for runs that take minutes).
  for ((round = ${WARMUP:-1} ? 0 : 1; round <= runs; round++)); do
    for ((i = 0; i < $#; i++)); do
      [ -z "${before_each:-}" ] || eval "$before_each"
      sync  # nothing left to write back from the last program
      sample=$(time_us ":")
      ((round > 0)) && launches[i]+="$sample " && all_launches+="$sample "
      sample=$(time_us "${commands[i]}")
      if ((round > 0)); then
        times[i]+="$sample "
        peaks[i]=$(( $(tail -1 peak.last) > ${peaks[i]:-0} ? $(tail -1 peak.last) : ${peaks[i]:-0} ))
      fi
    done
  done
  medians=()
  for ((i = 0; i < $#; i++)); do
    medians+=("$(awk -v t="$(median <<< "${times[i]}")" -v l="$(median <<< "${launches[i]}")" 'BEGIN { printf "%.1f", (t - l) / 1000 }')")
  done
  launcher_ms=$(awk -v l="$(median <<< "$all_launches")" 'BEGIN { printf "%.1f", l / 1000 }')
}

# Runs a peer's command once and checks that its rows ($w.$suffix.out) are
# the tool's; stops the benchmark when they are not.
#   check_peer WORKLOAD SUFFIX NAME COMMAND
check_peer() {
  eval "$4"
  cmp -s <(tool_rows "$1") "$1.$2.out" || { echo "$1: $3 rows differ from the tool's" >&2; exit 1; }
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
