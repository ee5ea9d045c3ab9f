#!/bin/sh
# Installs what building and testing quorvel needs, and nothing that is there.
# With the argument "check", also what a complete R CMD check needs.
set -e
missing=""
if [ "${1:-}" = "check" ]; then
  command -v checkbashisms >/dev/null 2>&1 || missing="$missing devscripts"
fi
command -v R >/dev/null 2>&1 && [ -d "$(R RHOME)/include" ] || missing="$missing r-base-dev"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
for pkg in Rcpp testthat MASS future future.apply progressr; do
  if ! command -v Rscript >/dev/null 2>&1 ||
     ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing="$missing r-cran-$(echo "$pkg" | tr 'A-Z' 'a-z')"
  fi
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
