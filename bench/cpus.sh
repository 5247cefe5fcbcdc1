# bench/cpus.sh: which CPUs the servers and the load run on, for every
# bench script (sourced, not run).
#
#   BENCH_SERVER_CPUS=2   how many CPUs the servers get
#   BENCH_FIRST_CPU=0     the first of them; the servers take that many CPUs
#                         from here on, the load every other CPU. Two runs
#                         at the same time on one machine skew each other
#                         unless they are given different server CPUs.
#
# Sets server_cpus, server_set (a taskset list), client_cpus (an array),
# client_set (a taskset list of all of them), client_set_a and client_set_b
# (the load's CPUs in two halves), and cpu_layout_ok (0 when the machine has
# too few CPUs to keep the servers apart: nothing is pinned then).

# CPU numbers as a taskset list: "2-5,9,11-12".
cpus_list() {
  local out="" first="" last="" c
  for c in "$@" ""; do
    if [[ -n $c && -n $last && $c -eq $((last + 1)) ]]; then
      last=$c
      continue
    fi
    if [[ -n $first ]]; then
      out+="${out:+,}$first"
      ((last > first)) && out+="-$last"
    fi
    first=$c last=$c
  done
  printf '%s' "$out"
}

cpu_layout() {
  local ncpu c
  ncpu=$(nproc)
  server_cpus=${BENCH_SERVER_CPUS:-2}
  local first=${BENCH_FIRST_CPU:-0}
  cpu_layout_ok=0
  server_set="" client_set="" client_set_a="" client_set_b=""
  client_cpus=()
  ((ncpu >= 4)) || return 0
  [[ $server_cpus =~ ^[0-9]+$ && $first =~ ^[0-9]+$ ]] ||
    { echo "BENCH_SERVER_CPUS and BENCH_FIRST_CPU take numbers" >&2; return 1; }
  if ((server_cpus < 1 || server_cpus > ncpu - 2 || first + server_cpus > ncpu)); then
    echo "BENCH_SERVER_CPUS=$server_cpus from BENCH_FIRST_CPU=$first does not fit $ncpu CPUs" >&2
    return 1
  fi
  server_set=$(cpus_list $(seq "$first" $((first + server_cpus - 1))))
  for ((c = 0; c < ncpu; c++)); do
    ((c >= first && c < first + server_cpus)) || client_cpus+=("$c")
  done
  client_set=$(cpus_list "${client_cpus[@]}")
  local half=$((${#client_cpus[@]} / 2))
  client_set_a=$(cpus_list "${client_cpus[@]:0:half}")
  client_set_b=$(cpus_list "${client_cpus[@]:half}")
  cpu_layout_ok=1
}
