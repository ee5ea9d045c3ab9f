# build(root, commit, dir): the package at `commit` of the repository at
# `root`, taken by `git archive` (committed states only) and installed into
# a library of its own under `dir`; returns that library. Sourced by the
# scripts that compare two versions in one run.
build <- function(root, commit, dir) {
  src <- file.path(dir, "src")
  lib <- file.path(dir, "lib")
  dir.create(src, recursive = TRUE)
  dir.create(lib)
  status <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root),
                           shQuote(commit), shQuote(src)))
  if (status != 0) stop("git archive of ", commit, " failed")
  log <- file.path(dir, "install.log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(src)),
                    stdout = log, stderr = log)
  if (status != 0) stop("installing ", commit, " failed; see ", log)
  lib
}
