#!/bin/sh
# Installs what building and testing quorvel needs, and nothing that is there.
# With the argument "check", also what a complete R CMD check needs; with
# "bench", also the packages the benchmark scripts compare against.
set -e
missing=""
if [ "${1:-}" = "check" ]; then
  command -v checkbashisms >/dev/null 2>&1 || missing="$missing devscripts"
  # R CMD check --as-cran compacts the vignette's PDFs with qpdf.
  command -v qpdf >/dev/null 2>&1 || missing="$missing qpdf"
fi
command -v R >/dev/null 2>&1 && [ -d "$(R RHOME)/include" ] || missing="$missing r-base-dev"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v pandoc >/dev/null 2>&1 || missing="$missing pandoc"
packages="Rcpp generics future future.apply progressr testthat MASS processx knitr rmarkdown"
[ "${1:-}" = "bench" ] && packages="$packages energy"
for pkg in $packages; do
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
