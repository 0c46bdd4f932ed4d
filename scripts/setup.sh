# Sourced by ./run, ./test and bench/run: installs the Debian packages that are
# missing (the machine is fresh Debian and we run as root), and the locale the
# tests need, nothing else.
korvex_need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  fi
}

# libcrypt-dev: the database server keeps its users' passwords as the system's salted hashes.
# qt6-translations-l10n: Qt's own dialog texts in Italian.
KORVEX_BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config zlib1g-dev qt6-base-dev libcrypt-dev qt6-translations-l10n)
# python3 serves as an independent zlib reader and writer in the copy and backup tests;
# util-linux brings lslocks, which shows the byte-range locks as the kernel holds them;
# sqlite3 is the peer engine that tests compare results with;
# openssl and python3-cryptography are the independent ciphers the server tests check against.
# locales: the lap feed's text is checked under an Italian locale (decimal comma).
# xvfb, xauth and a font: the program's smoke run on a virtual display.
# poppler-utils and zbar-tools read the reports' PDFs and barcodes back.
KORVEX_TEST_PACKAGES=(libgtest-dev libgmock-dev util-linux python3 libsqlite3-dev python3-cryptography openssl
                      locales xvfb xauth xdotool fonts-dejavu-core poppler-utils zbar-tools)
# Benchmarks that compare with sqlite3 run both engines in one program.
KORVEX_BENCH_PACKAGES=(libbenchmark-dev libsqlite3-dev)

korvex_jobs() { nproc 2>/dev/null || echo 2; }

# ccache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR=1

# The locale the lap feed's tests switch to; generated when missing.
korvex_need_test_locale() {
  locale -a 2>/dev/null | grep -qix 'it_IT.utf8' && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i it_IT -f UTF-8 it_IT.UTF-8
}
