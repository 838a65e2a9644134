# Sourced by scripts/setup, scripts/run and scripts/test: the build parallelism, from JOBS (default:
# the number of cores). Refuses anything but a positive whole number.
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "${0##*/}: JOBS must be a positive whole number (the number of parallel build jobs), not '$jobs'" >&2
  exit 2
fi
