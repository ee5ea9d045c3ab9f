# Malformed arguments by the thousand, for both registered routines and the
# exported functions. Every call must either return a result of the
# documented shape or raise an R error, and leave R's random-number state
# exactly where its own draws put it. The run is fixed by its seed; set
# QUORVEL_FUZZ_SEED for another sequence and QUORVEL_FUZZ_ROUNDS (default 1)
# for a longer run.

fuzz_seed <- as.integer(Sys.getenv("QUORVEL_FUZZ_SEED", "20261214"))
fuzz_rounds <- max(1L, as.integer(Sys.getenv("QUORVEL_FUZZ_ROUNDS", "1")))

node_columns <- c("node_id", "parent_id", "left", "right", "depth", "variable_id",
                  "cut_unit", "fraction", "n1", "n2", "prob_difference", "effect",
                  "a1", "b1", "a2", "b2", "stop_reason")
fixed_names <- c("log_evidence", "prob_null", "tree")
search_names <- c("tree", "prob_null", "weights", "particle_null", "particle_scores",
                  "trace", "log_evidence", "resamples", "proposals",
                  "peak_particle_payload_bytes", "particles")
trace_columns <- c("step", "ess", "unique_trees", "root_ancestors", "resampled")
prior_keys <- c("max_depth", "split_grid", "min_node", "midpoint_spike", "gamma", "beta",
                "prune", "precision", "eta")
control_keys <- c("particles", "ess_threshold", "resample_power", "keep_particles")
int_max <- .Machine$integer.max

# Runs code from a fixed seed and puts R's random-number state back after.
with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, globalenv())
  })
  set.seed(seed)
  code
}

pick <- function(pool) pool[[sample.int(length(pool), 1L)]]
chance <- function(p) stats::runif(1) < p

# Values that are wrong for almost any argument: other types, lengths 0 and 2,
# missing and non-finite numbers, extremes.
junk <- list(
  NULL, NA, NA_integer_, NA_real_, NA_character_, NaN, Inf, -Inf, 0, -1, 0.5, -0.5,
  1e-300, 1e300, -1e300, int_max, -int_max, 2^31, -2^31, 1e9, TRUE, FALSE, 3L, "1", "a",
  character(0), numeric(0), integer(0), logical(0), c(1, 2), c(NA, 1), 1:3, list(),
  list(1), list(a = 1, a = 2), 1i, as.raw(1), factor("b"), function() 1, quote(x),
  new.env(), matrix(1:4, 2), data.frame(a = 1), matrix(numeric(0), 0, 0)
)

# Per-setting pools: plausible values, edges and nonsense. Values that would
# make a legitimate search run for long (a split_grid between 50 and the
# engine's ceiling, many particles) are left out on purpose.
setting_pools <- list(
  max_depth = list(0L, 1L, 2L, 3, 3.7, -1L, NA, int_max, 1e9, 2^31, NaN),
  split_grid = list(1L, 2L, 3L, 7, 0L, -3L, NA, 1e7 + 1, int_max, 1e9, -int_max, 2.5),
  min_node = list(0L, 1L, 2L, 5L, 1e9, -1L, NA, int_max, -int_max, NaN),
  midpoint_spike = list(TRUE, FALSE, NA, 2L, 0, 1i, as.raw(0), "TRUE"),
  gamma = list(0.3, 0, 1, 1.5, -0.2, NaN, NA, Inf, -Inf, 1e300),
  beta = list(2, 1, 0.5, 1e-300, 0, -1, NaN, Inf, 1e300),
  prune = list(0.1, 0, 1, -0.5, 2, NaN, Inf),
  precision = list(2, 1e-300, 0, -1, -Inf, NaN, Inf, 1e300),
  eta = list(0.02, 0, -5, 1e300, -1e300, NaN, Inf),
  particles = list(1L, 2L, 3L, 4, 0L, -1L, NA, 1e7 + 1, 1e5 + 1, int_max, 1e9, 2^31, NaN),
  ess_threshold = list(0.5, 0, 2, -1, NaN, Inf, -Inf, NA),
  resample_power = list(1, 0, 0.5, -1, NaN, Inf, -Inf, 1e300),
  keep_particles = list(FALSE, TRUE, NA, 2L, 0, "yes")
)

setting_value <- function(key) if (chance(0.75)) pick(setting_pools[[key]]) else pick(junk)

small_prior <- function() {
  list(max_depth = sample(0:3, 1), split_grid = sample(1:5, 1), min_node = sample(1:4, 1),
       midpoint_spike = chance(0.3), gamma = stats::runif(1), beta = 1 + stats::runif(1),
       prune = stats::runif(1) / 2, precision = 0.5 + 3 * stats::runif(1),
       eta = stats::runif(1) / 10)
}

small_control <- function() {
  list(particles = sample(1:4, 1), ess_threshold = 2 * stats::runif(1),
       resample_power = stats::runif(1), keep_particles = chance(0.3))
}

# Damages a named settings list: changed values, missing, duplicated and extra
# names, no names, or a different container altogether.
mangle_settings <- function(s, keys) {
  for (i in seq_len(sample(0:3, 1))) {
    key <- pick(as.list(keys))
    s[[key]] <- setting_value(key)
  }
  if (chance(0.1)) s[[pick(as.list(names(s)))]] <- NULL
  if (chance(0.1)) s <- c(list(pick(junk)), s)
  if (chance(0.1)) s <- c(s, stats::setNames(list(pick(junk)), pick(as.list(keys))))
  if (chance(0.1)) s <- c(stats::setNames(list(pick(junk)), pick(as.list(keys))), s)
  if (chance(0.05)) s$extra <- pick(junk)
  if (chance(0.05)) s <- s[sample.int(length(s))]
  if (chance(0.04)) names(s) <- NULL
  if (chance(0.03) && length(s) > 0) names(s)[1] <- NA
  # Other containers; a conversion that R refuses leaves the list as it is.
  convert <- function(f) tryCatch(f(s), error = function(e) s)
  if (chance(0.03)) s <- convert(unlist)
  if (chance(0.03)) s <- convert(function(s) list2env(as.list(s)))
  if (chance(0.03)) s <- convert(function(s) as.data.frame(s[lengths(s) == 1L]))
  if (chance(0.03)) s <- pick(junk)
  s
}

# The integer the engine reads for a key (first match by name), or NULL when
# the read fails; NA reads as the most negative int.
engine_int <- function(s, key) {
  if (is.environment(s)) s <- as.list(s)
  if (!is.list(s)) s <- tryCatch(as.list(s), error = function(e) NULL)
  if (is.null(names(s))) return(NULL)
  at <- match(key, names(s))
  if (is.na(at)) return(NULL)
  v <- s[[at]]
  if (is.factor(v)) v <- unclass(v)
  if (length(v) != 1L || !(is.numeric(v) || is.logical(v) || is.complex(v) || is.raw(v))) {
    return(NULL)
  }
  v <- suppressWarnings(as.integer(if (is.complex(v)) Re(v) else v))
  if (is.na(v)) -int_max - 1 else v
}

set_setting <- function(s, key, value) {
  if (is.environment(s)) {
    assign(key, value, envir = s)
  } else {
    s[names(s) == key] <- if (is.list(s)) list(value) else value
  }
  s
}

# A prior whose search could go on for long (deep trees that may split cells
# of one row or none) is made shallow; the rest of the damage stays.
tame_prior <- function(s) {
  depth <- engine_int(s, "max_depth")
  size <- engine_int(s, "min_node")
  if (!is.null(depth) && !is.null(size) && depth > 4 && size < 2) {
    s <- set_setting(s, "max_depth", sample(0:4, 1))
  }
  s
}

# Likewise a control with many particles that the engine would accept.
tame_control <- function(s) {
  n <- engine_int(s, "particles")
  if (!is.null(n) && n > 10 && n <= 1e7) {
    s <- if (n == 1e5 + 1) set_setting(s, "keep_particles", TRUE) else
      set_setting(s, "particles", 3L)
  }
  s
}

# A valid tree description of up to seven rows: children, consistent counts,
# fractions in (0, 1) and depths.
random_tree <- function() {
  children <- matrix(0L, 1, 2)
  depth <- 0L
  i <- 1L
  while (i <= nrow(children) && nrow(children) < 7L) {
    if (chance(0.5)) {
      k <- nrow(children)
      children[i, ] <- c(k + 1L, k + 2L)
      if (chance(0.2)) children[i, ] <- c(k + 2L, k + 1L)
      children <- rbind(children, c(0L, 0L), c(0L, 0L))
      depth <- c(depth, depth[i] + 1L, depth[i] + 1L)
    }
    i <- i + 1L
  }
  n <- nrow(children)
  counts <- matrix(0L, n, 2)
  counts[1, ] <- sample(0:60, 2, replace = TRUE)
  for (r in seq_len(n)) {
    if (children[r, 1] > 0) {
      left <- vapply(1:2, function(s) sample(0:counts[r, s], 1), integer(1))
      counts[children[r, 1], ] <- left
      counts[children[r, 2], ] <- counts[r, ] - left
    }
  }
  list(children = children, counts = counts, fraction = stats::runif(n, 0.05, 0.95),
       depth = depth)
}

mangle_matrix <- function(m) {
  op <- sample.int(15, 1)
  n <- nrow(m)
  switch(op,
    # Every entry anywhere: before, at and after the row, past the end, NA.
    matrix(sample(c(-3:(n + 3), NA, int_max, -int_max), length(m), replace = TRUE), n),
    { m[sample.int(length(m), 1)] <- pick(list(NA, -1L, 0L, -int_max, int_max, n + 1L,
                                             n + 5L, 1L, 2L)); m },
    m[-1, , drop = FALSE],
    cbind(m, 1L),
    m[, 1, drop = FALSE],
    t(m),
    as.vector(m),
    matrix(integer(0), 0, 2),
    matrix(integer(0), 0, 0),
    matrix(integer(0), sample(c(3L, 1e6L, int_max), 1), 0),
    { storage.mode(m) <- "double"; m[1] <- pick(list(NaN, Inf, 1e10, -1e10, 0.5)); m },
    { storage.mode(m) <- "character"; m },
    { storage.mode(m) <- "logical"; m },
    as.data.frame(m),
    pick(junk))
}

mangle_vector <- function(v, pool) {
  op <- sample.int(6, 1)
  switch(op,
    { v[sample.int(length(v), 1)] <- pick(pool); v },
    v[-1],
    c(v, v[1]),
    as.character(v),
    matrix(v, 1),
    pick(junk))
}

fraction_pool <- list(NaN, NA, Inf, -Inf, 0, 1, -0.5, 2, 1e-300, 1 - 1e-16)
depth_pool <- list(-1L, NA, int_max, 1e6 + 1, 2e6, 1e9, 4L, 9L, 2.9)

fixed_args <- function() {
  tr <- random_tree()
  valid <- TRUE
  if (chance(0.5)) { tr$children <- mangle_matrix(tr$children); valid <- FALSE }
  if (chance(0.3)) { tr$counts <- mangle_matrix(tr$counts); valid <- FALSE }
  if (chance(0.3)) { tr$fraction <- mangle_vector(tr$fraction, fraction_pool); valid <- FALSE }
  if (chance(0.3)) { tr$depth <- mangle_vector(tr$depth, depth_pool); valid <- FALSE }
  prior <- small_prior()
  prior$max_depth <- max(prior$max_depth, 3L)
  if (chance(0.6)) { prior <- mangle_settings(prior, prior_keys); valid <- FALSE }
  c(tr, list(prior = prior, valid = valid))
}

random_data <- function() {
  rows <- sample(0:8, 1)
  cols <- sample(c(0:3, 1L, 2L), 1)
  x <- matrix(stats::runif(rows * cols), rows, cols)
  if (rows > 1 && chance(0.3)) x[2, ] <- x[1, ]
  list(x = x, group = sample(0:1, rows, replace = TRUE))
}

mangle_data <- function(d) {
  x <- d$x
  if (chance(0.4) && length(x) > 0) {
    x[sample.int(length(x), 1)] <- pick(list(NA, NaN, Inf, -Inf, -3, 5, 1e300, -0, 1))
  }
  if (chance(0.15)) {
    x <- pick(list(as.vector(x), t(x), as.data.frame(x), array(x, c(dim(x), 1)),
                   matrix(as.character(x), nrow(x)), matrix(numeric(0), int_max, 0),
                   matrix(numeric(0), 0, 3), NULL, pick(junk)))
  }
  if (chance(0.1) && is.matrix(x) && is.numeric(x)) storage.mode(x) <- "integer"
  group <- d$group
  if (chance(0.3)) {
    group <- pick(list(group[-1], c(group, 1L), rep(NA_integer_, length(group)),
                       group + 1L, -group, as.double(group) / 2, group == 1L,
                       as.character(group), factor(group), NULL, pick(junk)))
  }
  list(x = x, group = group)
}

# Evaluates a call; warnings are not the question here.
attempt <- function(expr) {
  tryCatch(list(ok = TRUE, value = withCallingHandlers(expr, warning = function(w) {
    invokeRestart("muffleWarning")
  })), error = function(e) list(ok = FALSE, message = conditionMessage(e)))
}

shape_problem <- function(x, names, what) {
  if (!is.list(x)) return(sprintf("%s result is not a list", what))
  if (!identical(names(x), names)) {
    return(sprintf("%s result has names %s", what, paste(names(x), collapse = ",")))
  }
  NULL
}

table_problem <- function(tree, rows = NULL) {
  if (!is.data.frame(tree) || !identical(names(tree), node_columns)) {
    return("node table has the wrong columns")
  }
  if (!is.null(rows) && nrow(tree) != rows) return("node table has the wrong number of rows")
  # Node numbers that point outside the table would come from reads out of bounds.
  n <- nrow(tree)
  links <- c(tree$parent_id, tree$left, tree$right)
  if (!identical(tree$node_id, seq_len(n)) || anyNA(links) || any(links < 0 | links > n)) {
    return("node table links point outside the table")
  }
  NULL
}

fixed_problem <- function(res, rows) {
  p <- shape_problem(res, fixed_names, "fixed-tree")
  if (!is.null(p)) return(p)
  if (!is.double(res$log_evidence) || length(res$log_evidence) != 1L) {
    return("log_evidence is not one number")
  }
  if (!is.double(res$prob_null) || length(res$prob_null) != 1L || is.na(res$prob_null) ||
      res$prob_null < 0 || res$prob_null > 1) {
    return("prob_null is not a probability")
  }
  table_problem(res$tree, rows)
}

search_problem <- function(res, rows) {
  p <- shape_problem(res, search_names, "search")
  if (!is.null(p)) return(p)
  p <- table_problem(res$tree)
  if (!is.null(p)) return(p)
  if (res$tree$n1[1] + res$tree$n2[1] != rows) return("the root does not hold every row")
  n <- length(res$weights)
  if (n < 1L || length(res$particle_null) != n || length(res$particle_scores) != n) {
    return("per-particle vectors differ in length")
  }
  if (all(is.finite(res$weights)) && abs(sum(res$weights) - 1) > 1e-8) {
    return("the weights do not sum to 1")
  }
  if (!(length(res$particles) %in% c(0L, n))) return("particles has the wrong length")
  if (!is.data.frame(res$trace) || !identical(names(res$trace), trace_columns) ||
      !identical(res$trace$step, seq_len(nrow(res$trace)))) {
    return("trace has the wrong shape")
  }
  if (length(res$prob_null) != 1L || is.na(res$prob_null) || res$prob_null > 1) {
    return("prob_null is not at most 1")
  }
  if (res$proposals < nrow(res$trace) || res$resamples > nrow(res$trace)) {
    return("counters disagree with the trace")
  }
  NULL
}

# Runs a call that may draw random numbers twice from the same state: both
# runs must end alike and leave the same state, and a run that failed in a
# split (after its draws) must have moved the state on.
twice <- function(run) {
  if (!exists(".Random.seed", globalenv())) stats::runif(1)
  before <- get(".Random.seed", globalenv())
  first <- run()
  after_first <- get(".Random.seed", globalenv())
  next_first <- stats::runif(1)
  assign(".Random.seed", before, globalenv())
  second <- run()
  after_second <- get(".Random.seed", globalenv())
  next_second <- stats::runif(1)
  problem <- NULL
  if (!identical(first, second)) problem <- "two runs from one seed differ"
  if (!identical(after_first, after_second) || !identical(next_first, next_second)) {
    problem <- "two runs from one seed leave different random-number states"
  }
  if (!first$ok && identical(first$message, "Internal split count mismatch.") &&
      identical(after_first, before)) {
    problem <- "a search that failed after drawing left the random-number state unchanged"
  }
  list(outcome = first, problem = problem)
}

describe <- function(args) {
  text <- paste(deparse(args, width.cutoff = 200L, nlines = 6L), collapse = " ")
  substr(text, 1, 600)
}

new_log <- function() {
  log <- new.env()
  log$problems <- character(0)
  log$ok <- 0L
  log$failed <- 0L
  log
}

record <- function(log, outcome, problem, args) {
  if (outcome$ok) log$ok <- log$ok + 1L else log$failed <- log$failed + 1L
  if (!outcome$ok) log$messages <- c(log$messages, substr(outcome$message, 1, 70))
  if (!is.null(problem)) {
    log$problems <- c(log$problems, sprintf("%s [seed %d] %s", problem, fuzz_seed,
                                            describe(args)))
  }
}

expect_clean <- function(log, what) {
  if (nzchar(Sys.getenv("QUORVEL_FUZZ_VERBOSE"))) {
    message(sprintf("%s: %d results, %d errors", what, log$ok, log$failed))
    print(sort(table(log$messages), decreasing = TRUE))
  }
  expect(length(log$problems) == 0L,
         sprintf("%d bad outcomes of %s, first: %s", length(log$problems), what,
                 paste(utils::head(log$problems, 3), collapse = "\n")))
  # The generators must reach both the results and the refusals.
  expect_gt(log$ok, 0L)
  expect_gt(log$failed, 0L)
}

test_that("the fixed-tree routine survives malformed descriptions and priors", {
  with_seed(fuzz_seed, {
    log <- new_log()
    for (k in seq_len(1500L * fuzz_rounds)) {
      a <- suppressWarnings(fixed_args())
      seed_before <- get(".Random.seed", globalenv())
      out <- attempt(.Call(fixed_routine, a$children, a$counts, a$fraction, a$depth, a$prior))
      problem <- NULL
      if (out$ok) problem <- fixed_problem(out$value, NROW(a$children))
      if (out$ok && a$valid && (is.nan(out$value$log_evidence))) {
        problem <- "a valid tree and prior scored NaN"
      }
      if (!identical(get(".Random.seed", globalenv()), seed_before)) {
        problem <- "the fixed-tree routine changed the random-number state"
      }
      record(log, out, problem, a)
    }
    expect_clean(log, "the fixed-tree routine")
  })
})

test_that("the search routine survives malformed data, priors and controls", {
  with_seed(fuzz_seed + 1L, {
    log <- new_log()
    for (k in seq_len(700L * fuzz_rounds)) {
      d <- suppressWarnings(mangle_data(random_data()))
      prior <- small_prior()
      if (chance(0.6)) prior <- tame_prior(mangle_settings(prior, prior_keys))
      control <- small_control()
      if (chance(0.5)) control <- tame_control(mangle_settings(control, control_keys))
      args <- list(x = d$x, group = d$group, prior = prior, control = control)
      run <- twice(function() attempt(.Call(smc_routine, d$x, d$group, prior, control)))
      problem <- run$problem
      if (is.null(problem) && run$outcome$ok) {
        problem <- search_problem(run$outcome$value, nrow(d$x))
      }
      record(log, run$outcome, problem, args)
    }
    expect_clean(log, "the search routine")
  })
})

# Argument values for the exported functions: plausible, out of range, or junk.
r_value <- function(key) {
  pools <- list(
    max_depth = list(0, 2, 3L, -1, 2.5, 1e10), split_grid = list(1, 3, 0, 1e5 + 1, 2.5),
    min_node = list(0, 2, 5, -1), midpoint_spike = list(TRUE, FALSE, NA, 1),
    gamma = list(0, 0.3, 1, 1.2, -0.1), beta = list(0.5, 2, 0, -1, 1e-300),
    prune = list(0, 0.2, 1, -0.1, 1.1), precision = list(2, 0, -1, 1e-300),
    eta = list(0, 0.1, -1), particles = list(1, 3, 0, 1e6 + 1, 2e5, 2.5),
    ess_threshold = list(0, 0.5, 2, -1), resample_power = list(0, 1, -1),
    keep_particles = list(TRUE, FALSE, NA, "yes"))
  if (chance(0.7)) pick(pools[[key]]) else pick(junk)
}

r_settings <- function(keys, shallow) {
  args <- list()
  for (key in keys) if (chance(0.3)) args[[key]] <- r_value(key)
  if (shallow) {
    if (!is.null(args$max_depth) && is.numeric(args$max_depth) && length(args$max_depth) == 1 &&
        !is.na(args$max_depth) && args$max_depth > 3) args$max_depth <- 3
    if (is.null(args$max_depth)) args$max_depth <- sample(0:3, 1)
    if (is.null(args$particles) && "particles" %in% keys) args$particles <- sample(1:3, 1)
    if (is.null(args$split_grid) && "split_grid" %in% keys) args$split_grid <- sample(1:4, 1)
    if (!is.null(args$particles) && identical(args$keep_particles, TRUE) &&
        is.numeric(args$particles) && length(args$particles) == 1 &&
        isTRUE(args$particles > 10)) args$keep_particles <- FALSE
    if (is.numeric(args$particles) && length(args$particles) == 1 &&
        isTRUE(args$particles > 10 && args$particles <= 1e6)) args$particles <- 3
  }
  if (chance(0.05)) args$unknown <- 1
  if (chance(0.05)) args <- c(args, args[1])
  args
}

prior_problem <- function(p) {
  if (!inherits(p, "qv_prior") || !identical(names(p), prior_keys)) {
    return("qv_prior() result has the wrong shape")
  }
  in_range <- p$max_depth >= 0 && p$split_grid >= 1 && (is.null(p$min_node) || p$min_node >= 0) &&
    !is.na(p$midpoint_spike) && p$gamma >= 0 && p$gamma <= 1 && p$beta > 0 &&
    p$prune >= 0 && p$prune <= 1 && (is.null(p$precision) || p$precision > 0) && (is.null(p$eta) || p$eta >= 0) &&
    is.finite(p$beta^(-p$max_depth)) && p$gamma * p$beta^(-p$max_depth) <= 1
  if (!isTRUE(in_range)) return("qv_prior() accepted a value outside its range")
  NULL
}

control_problem <- function(cl) {
  if (!inherits(cl, "qv_control") || !identical(names(cl), names(qv_control()))) {
    return("qv_control() result has the wrong shape")
  }
  if (!isTRUE(cl$particles >= 1 && cl$ess_threshold >= 0 && cl$resample_power >= 0)) {
    return("qv_control() accepted a value outside its range")
  }
  NULL
}

r_prior <- function() {
  args <- r_settings(prior_keys, shallow = TRUE)
  if (chance(0.5)) {
    return(qv_prior(max_depth = sample(0:3, 1), split_grid = sample(1:4, 1),
                    min_node = sample(0:4, 1), midpoint_spike = chance(0.3)))
  }
  pick(list(
    function() do.call(qv_prior, args),
    function() args,
    function() {
      p <- qv_prior(max_depth = 2)
      p[[pick(as.list(prior_keys))]] <- r_value("gamma")
      p
    },
    function() pick(junk)))()
}

r_control <- function() {
  args <- r_settings(control_keys, shallow = TRUE)
  if (chance(0.5)) {
    return(qv_control(particles = sample(1:4, 1), ess_threshold = 2 * stats::runif(1),
                      keep_particles = chance(0.3)))
  }
  pick(list(
    function() do.call(qv_control, args),
    function() args,
    function() { cl <- qv_control(particles = 2); cl$particles <- pick(list(-1, 1e9, NA)); cl },
    function() pick(junk)))()
}

test_that("qv_prior() and qv_control() give checked settings or an error", {
  with_seed(fuzz_seed + 2L, {
    log <- new_log()
    for (k in seq_len(1500L * fuzz_rounds)) {
      if (chance(0.5)) {
        args <- r_settings(prior_keys, shallow = FALSE)
        out <- attempt(do.call(qv_prior, args))
        problem <- if (out$ok) prior_problem(out$value)
      } else {
        args <- r_settings(control_keys, shallow = FALSE)
        out <- attempt(do.call(qv_control, args))
        problem <- if (out$ok) control_problem(out$value)
      }
      record(log, out, problem, args)
    }
    expect_clean(log, "qv_prior() and qv_control()")
  })
})

test_that("qv_fixed() and qv_search() give documented results or an error", {
  with_seed(fuzz_seed + 3L, {
    log <- new_log()
    for (k in seq_len(500L * fuzz_rounds)) {
      a <- suppressWarnings(fixed_args())
      if (chance(0.3)) {
        # A node table given back as the tree, whole or damaged.
        tr <- random_tree()
        a$children <- qv_fixed(tr$children, tr$counts, tr$fraction, tr$depth,
                               qv_prior(max_depth = 3))$tree
        a$valid <- TRUE
        if (chance(0.5)) {
          a$children[[sample.int(ncol(a$children), 1)]][1] <- pick(list(NA, -1, 0.5, 99, "a"))
          a$valid <- FALSE
        }
        if (chance(0.2)) {
          a$children <- a$children[, -sample.int(ncol(a$children), 1)]
          a$valid <- FALSE
        }
      }
      prior <- tryCatch(r_prior(), error = function(e) NULL)
      args <- list(children = a$children, counts = a$counts, fraction = a$fraction,
                   depth = a$depth, prior = prior)
      out <- attempt(do.call(qv_fixed, args))
      problem <- if (out$ok) fixed_problem(out$value, NULL)
      if (out$ok && a$valid && is.nan(out$value$log_evidence)) {
        problem <- "qv_fixed() scored a valid tree NaN"
      }
      record(log, out, problem, args)
    }
    for (k in seq_len(400L * fuzz_rounds)) {
      d <- random_data()
      if (chance(0.6)) d <- suppressWarnings(mangle_data(d))
      prior <- tryCatch(r_prior(), error = function(e) NULL)
      control <- tryCatch(r_control(), error = function(e) NULL)
      args <- list(x = d$x, group = d$group, prior = prior, control = control)
      run <- twice(function() attempt(do.call(qv_search, args)))
      problem <- run$problem
      if (is.null(problem) && run$outcome$ok) {
        problem <- search_problem(run$outcome$value, nrow(d$x))
        # What the checks let through is scored without NaN.
        if (is.null(problem) && anyNA(c(run$outcome$value$log_evidence,
                                         run$outcome$value$weights))) {
          problem <- "qv_search() returned NaN"
        }
      }
      record(log, run$outcome, problem, args)
    }
    expect_clean(log, "qv_fixed() and qv_search()")
  })
})

# A valid call of quorvel() in one of its three forms, then up to two kinds
# of damage.
quorvel_args <- function() {
  sample_of <- function(rows, cols) matrix(stats::rnorm(rows * cols), rows, cols)
  cols <- sample(1:3, 1)
  x <- sample_of(sample(3:10, 1), cols)
  y <- sample_of(sample(3:10, 1), cols)
  form <- sample.int(3, 1)
  args <- switch(form,
    list(x = x, y = y),
    list(x = rbind(x, y), group = pick(list(
      rep(0:1, c(nrow(x), nrow(y))), rep(c("a", "b"), c(nrow(x), nrow(y))),
      factor(rep(c("u", "v"), c(nrow(x), nrow(y)))), rep(c(TRUE, FALSE), c(nrow(x), nrow(y)))))),
    {
      data <- data.frame(rbind(x, y), g = rep(c("p", "q"), c(nrow(x), nrow(y))))
      list(x = pick(list(. ~ g, stats::as.formula(sprintf("cbind(%s) ~ g",
                                                            paste(names(data)[seq_len(cols)],
                                                                  collapse = ", "))))),
           data = data)
    })
  args$prior <- qv_prior(max_depth = sample(0:3, 1), split_grid = sample(1:4, 1),
                         min_node = sample(0:4, 1))
  args$control <- qv_control(particles = sample(1:3, 1))
  # Permutations only where a damage asks for them: the default would run
  # 99 searches on these small data sets.
  args$permutations <- 0
  for (k in seq_len(sample(0:2, 1))) {
    damage <- sample.int(13, 1)
    # A damage that no longer fits the call (junk in x, say) is skipped.
    if (!is.matrix(args$x) && damage %in% c(1, 2, 12, 13) && is.null(args$data)) next
    if (is.matrix(args$x) && nrow(args$x) == 0 && damage %in% c(1, 13)) next
    switch(damage,
      { if (!is.null(args$data)) args$data[1, 1] <- pick(list(NA, NaN, Inf)) else
          args$x[1, 1] <- pick(list(NA, NaN, Inf, -Inf)) },
      { if (is.null(args$data)) args$x[, 1] <- 1 },
      { if (!is.null(args$y)) args$y <- args$y[, -1, drop = FALSE] },
      { args$x <- pick(junk) },
      { if (!is.null(args$group)) args$group <- pick(list(
          args$group[-1], rep(args$group[1], length(args$group)),
          replace(args$group, 1, NA), sample(letters[1:3], length(args$group), TRUE),
          pick(junk))) },
      { args$prior <- tryCatch(r_prior(), error = function(e) pick(junk)) },
      { args$control <- tryCatch(r_control(), error = function(e) pick(junk)) },
      { args$na_action <- pick(list("drop", "fail", "x", NA, 1, c("drop", "fail"))) },
      { args$permutations <- pick(list(1, 2, -1, NA, 2.5, "a", c(1, 2), 1e7)) },
      { args$unknown <- 1 },
      { if (!is.null(args$data)) args$data$g <- pick(list(NULL, 1, "p", NA)) },
      { if (is.null(args$data)) args$x <- args$x[0, , drop = FALSE] },
      { if (is.null(args$data)) args$x <- args$x[1, , drop = FALSE] })
  }
  args
}

fuzz_quorvel <- function() {
  log <- new_log()
  for (k in seq_len(300L * fuzz_rounds)) {
    args <- quorvel_args()
    run <- twice(function() attempt(do.call(quorvel::quorvel, args)))
    problem <- run$problem
    if (is.null(problem) && run$outcome$ok && !(is.list(run$outcome$value) &&
                                                 inherits(run$outcome$value,
                                                          c("quorvel", "quorvel_groups")))) {
      problem <- "quorvel() returned something other than its result"
    }
    record(log, run$outcome, problem, args)
  }
  expect_clean(log, "quorvel()")
}

test_that("quorvel() gives its result or an error on malformed input", {
  skip_if_not("quorvel" %in% getNamespaceExports("quorvel"), "quorvel() is not exported")
  with_seed(fuzz_seed + 4L, fuzz_quorvel())
})

# Settings that ask for huge amounts of memory: the engine allocates only what
# the trees reach, or refuses before allocating.

# The engine's settings of helper-probe.R on a tiny scale: shallow trees, a
# coarse grid and three particles, so that every call that is allowed is cheap.
tiny_prior <- function(...) {
  utils::modifyList(engine_prior(max_depth = 3L, split_grid = 3L, min_node = 2L), list(...))
}
tiny_control <- function(...) {
  utils::modifyList(engine_control(particles = 3L), list(...))
}
six_rows <- matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1)
six_groups <- rep(0:1, 3)

test_that("huge settings are refused before anything large is allocated", {
  leaf <- matrix(0L, 1, 2)
  cases <- list(
    list(call = function() .Call(smc_routine, six_rows, six_groups,
                                 tiny_prior(split_grid = int_max), tiny_control()),
         message = "Invalid prior split_grid: split_grid times the number of columns of x"),
    list(call = function() .Call(smc_routine, six_rows, six_groups,
                                 tiny_prior(split_grid = 1e7 + 1), tiny_control()),
         message = "must be at most 10000000"),
    # The grid is built even for a matrix without columns.
    list(call = function() .Call(smc_routine, matrix(numeric(0), 6, 0), six_groups,
                                 tiny_prior(split_grid = 1e7 + 1), tiny_control()),
         message = "Invalid prior split_grid"),
    list(call = function() .Call(smc_routine, cbind(six_rows, six_rows, six_rows), six_groups,
                                 tiny_prior(split_grid = 4e6), tiny_control()),
         message = "Invalid prior split_grid"),
    list(call = function() .Call(smc_routine, six_rows, six_groups, tiny_prior(),
                                 tiny_control(particles = 1e9)),
         message = "Invalid control particles: it must be at most 10000000."),
    list(call = function() .Call(smc_routine, six_rows, six_groups, tiny_prior(),
                                 tiny_control(particles = int_max)),
         message = "Invalid control particles: it must be at most 10000000."),
    list(call = function() .Call(smc_routine, six_rows, six_groups, tiny_prior(),
                                 tiny_control(particles = 1e5 + 1, keep_particles = TRUE)),
         message = "Invalid control particles: it must be at most 100000 with keep_particles."),
    # A matrix without columns can claim any number of rows at no cost; the
    # tree's nodes are made only once the shapes agree.
    list(call = function() .Call(fixed_routine, matrix(integer(0), int_max, 0), leaf, 0.5, 0L,
                                 tiny_prior()),
         message = "Invalid fixed tree dimensions."),
    list(call = function() .Call(fixed_routine, leaf, leaf, 0.5, int_max,
                                 tiny_prior(max_depth = int_max)),
         message = "Invalid fixed tree depth."),
    list(call = function() .Call(fixed_routine, leaf, leaf, 0.5, 1e6 + 1,
                                 tiny_prior(max_depth = int_max)),
         message = "Invalid fixed tree depth."),
    # The search's data rows are checked against the group before use.
    list(call = function() .Call(smc_routine, matrix(numeric(0), int_max, 0), six_groups,
                                 tiny_prior(), tiny_control()),
         message = "Invalid group: it needs one entry per row of x.")
  )
  for (case in cases) expect_error(case$call(), case$message, fixed = TRUE)
})

test_that("the new ceilings come after the checks that were there before them", {
  expect_error(.Call(smc_routine, six_rows, six_groups[1:2], tiny_prior(split_grid = int_max),
                     tiny_control(particles = int_max)),
               "Invalid group: it needs one entry per row of x.", fixed = TRUE)
  expect_error(.Call(smc_routine, six_rows, six_groups[1:2], tiny_prior(),
                     tiny_control(particles = 0L)),
               "Invalid control particles: it must be 1 or more.", fixed = TRUE)
  expect_error(.Call(smc_routine, six_rows, six_groups, tiny_prior(max_depth = -1L),
                     tiny_control(particles = int_max)),
               "Invalid prior max_depth: it must be 0 or more.", fixed = TRUE)
  expect_error(.Call(fixed_routine, matrix(0L, 1, 3), matrix(0L, 1, 2), 0.5, int_max,
                     tiny_prior(max_depth = int_max)),
               "Invalid fixed tree dimensions.", fixed = TRUE)
  # A child error in an earlier row still comes before a depth error later on.
  expect_error(.Call(fixed_routine, rbind(c(1L, 2L), c(0L, 0L)), matrix(0L, 2, 2),
                     c(0.5, 0.5), c(0L, int_max), tiny_prior(max_depth = int_max)),
               "Invalid fixed tree child.", fixed = TRUE)
})

test_that("settings just inside the ceilings still run, with huge depths costing nothing", {
  # Transition tables are made only down to the depth the trees reach.
  set.seed(5)
  deep <- .Call(smc_routine, six_rows, six_groups, tiny_prior(max_depth = int_max),
                tiny_control())
  expect_named(deep, search_names)
  expect_lte(max(deep$tree$depth), 10L)
  set.seed(5)
  shallow <- .Call(smc_routine, six_rows, six_groups, tiny_prior(max_depth = 1e9),
                   tiny_control())
  expect_identical(shallow, deep)
  # A grid of 1e5 cuts on 100 columns is at the ceiling and allowed.
  wide <- .Call(smc_routine, matrix(0.5, 2, 100), 0:1, tiny_prior(split_grid = 1e5,
                                                                     min_node = 3L),
                tiny_control())
  expect_identical(wide$proposals, 0L)
  kept <- .Call(smc_routine, six_rows, six_groups, tiny_prior(min_node = 10L),
                tiny_control(particles = 1e5, keep_particles = FALSE))
  expect_length(kept$weights, 1e5)
  # Rows may sit at any depth up to a million, or up to the number of rows.
  fit <- .Call(fixed_routine, matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 1e6,
               tiny_prior(max_depth = int_max))
  expect_named(fit, fixed_names)
  expect_identical(fit$tree$depth, 1000000L)
})

test_that("a search that fails after its draws stores R's random-number state back", {
  cases <- list(
    # A NaN row is counted left of every cut but sent right by the split,
    # which stops the first split, right after the first draw.
    list(x = matrix(c(NaN, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1), control = tiny_control(),
         message = "Internal split count mismatch.", draws = 1),
    # An infinite resampling power fails in the first resampling, after one
    # draw per particle and before the resampling's own.
    list(x = six_rows, control = tiny_control(resample_power = Inf, ess_threshold = 2),
         message = "Non-finite particle or proposal weights.", draws = 3)
  )
  for (case in cases) {
    run <- function() .Call(smc_routine, case$x, six_groups, tiny_prior(), case$control)
    set.seed(11)
    before <- .Random.seed
    expect_error(run(), case$message, fixed = TRUE)
    after <- .Random.seed
    next_draw <- stats::runif(1)
    expect_false(identical(after, before))
    set.seed(11)
    stats::runif(case$draws)
    expect_identical(after, .Random.seed)
    set.seed(11)
    try(run(), silent = TRUE)
    expect_identical(stats::runif(1), next_draw)
  }
  # The fixed-tree routine draws nothing, whether it fails or not.
  set.seed(12)
  before <- .Random.seed
  expect_error(.Call(fixed_routine, matrix(1L, 1, 2), matrix(0L, 1, 2), 0.5, 0L,
                     tiny_prior()), "Invalid fixed tree child.", fixed = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("a warning that jumps out of the engine still releases what the call held", {
  # A precision near the largest double makes R's lbeta warn. tryCatch()
  # leaves at the warning, and options(warn = 2) turns it into an error:
  # both jump out of the engine, which must unwind its frames on the way.
  huge <- tiny_prior(precision = 1.7e308)
  n <- 20001L
  children <- matrix(0L, n, 2)
  children[1, ] <- c(2L, 3L)
  counts <- matrix(5L, n, 2)
  fraction <- rep(0.5, n)
  depth <- c(0L, rep(1L, n - 1L))
  call <- function() .Call(fixed_routine, children, counts, fraction, depth, huge)
  expect_identical(tryCatch(call(), warning = conditionMessage),
                   "underflow occurred in 'lgammacor'")
  old <- options(warn = 2)
  expect_error(call(), "converted from warning")
  options(old)
  set.seed(4)
  expect_identical(tryCatch(.Call(smc_routine, six_rows, six_groups, huge, tiny_control()),
                            warning = function(w) "left"), "left")
  # The search's random-number state is still stored back afterwards.
  set.seed(4)
  before <- .Random.seed
  .Call(smc_routine, six_rows, six_groups, tiny_prior(), tiny_control())
  expect_false(identical(.Random.seed, before))

  # Each call holds a tree of n nodes (about 3 MB) when it jumps; 300 calls
  # would hold on to some 800 MB if the frames were not unwound.
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  resident <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  start <- resident()
  for (i in 1:300) tryCatch(call(), warning = function(w) NULL)
  expect_lt(resident() - start, 4e8)
})
