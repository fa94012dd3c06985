#!/usr/bin/env bash
# Smoke run of the benchmarks: every rival on the 16 KiB inputs, once, very
# briefly, through the table script; then the command-line comparison on a
# 1 MiB file. They must run and print their tables; no time is checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bench.sh --filter '/16K/' --reps 1 --min-time 0.002 --cpu 0
bash scripts/bench-cli.sh --mib 1 --runs 1 --cpu 0
