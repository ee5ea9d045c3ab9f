# The probe: the engine's internal functions and the package's conversions
# compiled together with a few test-only entry points (probe/probe.cpp). It
# needs the package sources, so tests that use it are skipped where only the
# installed package exists.

probe_cache <- new.env()

engine_sources <- function() {
  src <- file.path(testthat::test_path(), "..", "..", "src")
  if (!file.exists(file.path(src, "model.cpp"))) return(NULL)
  normalizePath(src)
}

probe <- function() {
  if (!is.null(probe_cache$env)) return(probe_cache$env)
  src <- engine_sources()
  if (is.null(src)) testthat::skip("engine sources are not available")
  body <- readLines(file.path(testthat::test_path(), "probe", "probe.cpp"))
  body <- sub('^#include "(model|search)\\.h"',
              sprintf('#include "%s/\\1.h"', src), body)
  includes <- sprintf('#include "%s/%s.cpp"', src,
                      c("model", "fixed", "cuts", "data", "proposal", "smc", "exact", "relabel",
                        "convert"))
  file <- file.path(tempdir(), "quorvel_probe.cpp")
  writeLines(c(includes, body), file)
  env <- new.env()
  Rcpp::sourceCpp(file, env = env, cacheDir = file.path(tempdir(), "quorvel_probe"),
                  verbose = FALSE)
  probe_cache$env <- env
  env
}

# The prior list as the engine reads it, with the given settings replaced.
engine_prior <- function(...) {
  prior <- list(max_depth = 8L, split_grid = 15L, min_node = 20L, midpoint_spike = FALSE,
                gamma = 0.3, beta = 2, prune = 0.1, precision = 2, eta = 0.02)
  utils::modifyList(prior, list(...))
}

engine_control <- function(...) {
  control <- list(particles = 20L, ess_threshold = 0.5, resample_power = 1,
                  keep_particles = FALSE)
  utils::modifyList(control, list(...))
}

# Two of the registered routines, called as R's .Call() would.
fixed_routine <- quorvel:::`_quorvel_qv_fixed_cpp`
smc_routine <- quorvel:::`_quorvel_qv_smc_cpp`

fixed_call <- function(children, counts, fraction, depth, prior = engine_prior()) {
  .Call(fixed_routine, children, counts, fraction, depth, prior)
}

smc_call <- function(x, group, prior = engine_prior(), control = engine_control()) {
  .Call(smc_routine, x, group, prior, control)
}

# n rows on the unit square in two samples (a 0/1 group) that differ on the
# first variable.
unit_square_samples <- function(n = 200, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::runif(2 * n), ncol = 2)
  group <- rep(0:1, length.out = n)
  x[group == 1, 1] <- x[group == 1, 1]^2
  list(x = x, group = as.integer(group))
}

# Rows on the unit square whose first variable lies on, or a few units of the
# last place away from, the root's cuts at tenths (split_grid 9): closer than
# a float can tell apart. A few rows are far outside the square or tiny.
near_cuts <- function() {
  cuts <- (1:9) / 10
  offsets <- c(-2^-30, -2^-50, -2^-54, 0, 2^-54, 2^-50, 2^-30)
  first <- c(rep(cuts, each = length(offsets)) + rep(offsets, length(cuts)),
             1e300, -1e300, 1e-320, -1e-320, 0, 1, 3.5e38, -3.5e38)
  set.seed(4)
  x <- cbind(first, stats::runif(length(first)))
  list(x = unname(x), group = rep(0:1, length.out = nrow(x)))
}

# Bytes of the storage of a node's set of rows (0-based, increasing): a list
# of 4-byte numbers, or a bitmap over the 64-row words from the first row to
# the last, whichever is smaller (the list on a tie).
set_bytes <- function(rows) {
  m <- length(rows)
  if (m == 0) return(0)
  words <- rows[m] %/% 64 - rows[1] %/% 64 + 1
  if (8 * words < 4 * m) 8 * words else 4 * m
}
