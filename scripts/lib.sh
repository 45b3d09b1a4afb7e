# Shared by scripts/run and scripts/test: installing what the build needs, and building.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages that building and running the project needs.
BUILD_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev libcli11-dev dpkg-dev pkgconf)

# Installs the missing packages among "$@" with apt-get when run as root; otherwise prints
# the command to run and exits 1.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing Debian packages: ${missing[*]}" >&2
    echo "install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  apt-get update -q >&2 || { echo "error: apt-get update failed" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2 \
    || { echo "error: apt-get install failed for: ${missing[*]}" >&2; exit 1; }
}

# How many build jobs run at once: CMAKE_BUILD_PARALLEL_LEVEL, as cmake itself reads it, or one
# per processor.
build_jobs() {
  echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

# Configures and builds one preset: build_preset NAME [extra cmake arguments...]
build_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" -S "$ROOT" "$@" >/dev/null || { echo "error: configuring $preset failed" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$(build_jobs)" || { echo "error: building $preset failed" >&2; exit 1; }
}

# Configures one preset and builds only the given targets: build_targets NAME TARGET...
build_targets() {
  local preset=$1
  shift
  cmake --preset "$preset" -S "$ROOT" >/dev/null || { echo "error: configuring $preset failed" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$(build_jobs)" --target "$@" \
    || { echo "error: building $preset failed" >&2; exit 1; }
}

# The dashboard's browser tests: node with npm, Debian's chromium, and playwright-core from
# its lock file. A chromium that cannot be installed only warns: those tests then skip,
# saying why.
prepare_browser_tests() {
  command -v node >/dev/null || ensure_packages nodejs
  command -v npm >/dev/null || ensure_packages npm
  ( ensure_packages chromium ) \
    || echo "warning: chromium could not be installed; the browser tests will be skipped" >&2
  (cd "$ROOT/simulation/halsim/dashboard/tests" && npm ci --no-audit --no-fund --loglevel=error >&2) \
    || { echo "error: npm ci failed for the dashboard's browser tests" >&2; exit 1; }
}
