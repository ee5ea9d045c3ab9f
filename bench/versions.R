# What the scripts that compare versions in fresh processes share; sourced
# by them.

# build(root, commit, dir): the package at `commit` of the repository at
# `root`, taken by `git archive` (committed states only) and installed into
# a library of its own under `dir`; returns that library.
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

# The short hash of `commit` in the repository at `root`.
short_hash <- function(root, commit) {
  system2("git", c("-C", shQuote(root), "rev-parse", "--short", commit), stdout = TRUE)
}

# The script `script` run again as a child, `Rscript script --child args`,
# with the environment variables `env` ("NAME=value"); the child prints its
# figures as "name=value" pairs on its last such line, returned as a named
# numeric vector.
run_child_script <- function(script, args, env = character()) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child", args),
                 stdout = TRUE, env = env)
  line <- grep("=", out, value = TRUE)
  pairs <- strsplit(strsplit(line[length(line)], " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(pairs, `[`, "", 2)), vapply(pairs, `[`, "", 1))
}
