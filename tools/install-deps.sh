#!/bin/sh
# Installs what building, testing and checking quorvel needs, and nothing
# that is there: when everything is present it calls no package manager.
#
# The R packages are those listed below and every one DESCRIPTION names
# (Imports, LinkingTo and Suggests), so a package added there is installed
# here too; R CMD check --as-cran would otherwise look a missing one up in a
# repository this machine may not reach. With the argument "check", also the programs a
# complete R CMD check runs.
set -e
cd "$(dirname "$0")/.."
missing=""
if [ "${1:-}" = "check" ]; then
  command -v checkbashisms >/dev/null 2>&1 || missing="$missing devscripts"
  # R CMD check --as-cran compacts the vignette's PDFs with qpdf.
  command -v qpdf >/dev/null 2>&1 || missing="$missing qpdf"
fi
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v pandoc >/dev/null 2>&1 || missing="$missing pandoc"

# The R packages the build, the tests, the vignette and R CMD check use,
# named here so that a fresh machine gets them even before R is installed;
# any further package DESCRIPTION names is added from it below.
r_packages="Rcpp generics future future.apply progressr testthat MASS processx knitr rmarkdown energy"

if command -v Rscript >/dev/null 2>&1; then
  # One R session answers for R's headers (Debian keeps them outside R's
  # home) and for every package at once.
  missing="$missing $(R_PACKAGES="$r_packages" Rscript --vanilla -e '
    fields <- read.dcf("DESCRIPTION", c("Imports", "LinkingTo", "Suggests"))
    pkgs <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
    pkgs <- union(strsplit(Sys.getenv("R_PACKAGES"), " ")[[1]], pkgs)
    pkgs <- setdiff(pkgs, c(rownames(installed.packages(priority = "base")), ""))
    absent <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
    debian <- if (length(absent)) paste0("r-cran-", tolower(absent))
    if (!file.exists(file.path(R.home("include"), "R.h"))) debian <- c("r-base-dev", debian)
    cat(debian)')"
else
  missing="$missing r-base-dev"
  for pkg in $r_packages; do missing="$missing r-cran-$(echo "$pkg" | tr 'A-Z' 'a-z')"; done
fi

missing=$(echo $missing)
if [ -n "$missing" ]; then
  echo "installing: $missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Another installation may hold the package manager's lock: wait for it.
  wait_lock="-o DPkg::Lock::Timeout=900"
  tries=0
  until $SUDO apt-get $wait_lock update -qq; do
    tries=$((tries + 1))
    [ "$tries" -lt 30 ] || exit 1
    echo "apt-get update failed (another may hold the lists' lock); trying again in 30 s"
    sleep 30
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get $wait_lock install -y -qq \
    --no-install-recommends $missing
fi
