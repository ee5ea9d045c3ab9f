# The exported functions refuse settings outside their meaningful range before
# the engine sees them: the engine takes any value, and scores such settings
# as NaN or infinite results without a word.

# A root cut in the middle with two leaves; rows 2 and 3 may be placed deeper
# than their links say, which the engine accepts.
three_rows <- list(children = rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L)),
                   counts = rbind(c(10L, 10L), c(8L, 2L), c(2L, 8L)),
                   fraction = c(0.5, 0.5, 0.5), depth = c(0L, 1L, 1L))

score <- function(prior, fraction = three_rows$fraction, depth = three_rows$depth) {
  .Call(fixed_routine, three_rows$children, three_rows$counts, fraction, depth, prior)
}

engine_settings <- function(...) {
  utils::modifyList(unclass(qv_prior(max_depth = 3, min_node = 20, precision = 2, eta = 0.02)),
                    list(...))
}

settings_cases <- list(
  list(args = list(precision = -1), message = "`precision` must be in \\(0, 1e\\+300\\]"),
  list(args = list(precision = 0), message = "`precision` must be in \\(0, 1e\\+300\\]"),
  list(args = list(gamma = 1.5), message = "`gamma` must be in \\[0, 1\\]"),
  list(args = list(gamma = -0.1), message = "`gamma` must be in \\[0, 1\\]"),
  list(args = list(prune = 2), message = "`prune` must be in \\[0, 1\\]"),
  list(args = list(prune = -0.5), message = "`prune` must be in \\[0, 1\\]"),
  list(args = list(beta = 0), message = "`beta` must be in \\(0, Inf\\]"),
  list(args = list(beta = 0.5, gamma = 0.9), message = "must be at most 1")
)

test_that("qv_prior() and qv_fixed() refuse out-of-range settings", {
  for (case in settings_cases) {
    expect_error(do.call(qv_prior, c(case$args, list(max_depth = 3))), case$message)
    expect_error(qv_fixed(three_rows$children, three_rows$counts, three_rows$fraction,
                          three_rows$depth, prior = c(case$args, list(max_depth = 3))),
                 case$message)
  }
})

test_that("a beta below 1 whose growth overflows is refused even with gamma = 0", {
  # At depth 1100, 0.5^-1100 is infinite and 0 * Inf would be NaN.
  expect_error(qv_prior(gamma = 0, beta = 0.5, max_depth = 2000),
               "`beta`\\^-`max_depth` must be finite")
  # A finite growth with gamma = 0 stays allowed, and scores without NaN.
  prior <- qv_prior(gamma = 0, beta = 0.5, max_depth = 100)
  fit <- qv_fixed(three_rows$children, three_rows$counts, three_rows$fraction,
                  three_rows$depth, prior)
  expect_false(is.nan(fit$log_evidence))
  # With gamma above 0 the existing message still comes first.
  expect_error(qv_prior(gamma = 0.1, beta = 0.5, max_depth = 2000),
               "`gamma` / `beta`\\^`max_depth` must be at most 1")
})

test_that("the ends of each setting's range are accepted and score without NaN", {
  ends <- list(list(gamma = 0), list(gamma = 1), list(prune = 0), list(prune = 1),
               list(precision = 1e-6), list(precision = 1e300), list(eta = 0),
               list(beta = 1e300),
               list(max_depth = 0, gamma = 1, beta = 0.5))
  for (args in ends) {
    prior <- do.call(qv_prior, modifyList(list(max_depth = 3), args))
    depth <- if (prior$max_depth == 0) 0 else three_rows$depth
    children <- if (prior$max_depth == 0) matrix(0L, 1, 2) else three_rows$children
    rows <- nrow(children)
    fit <- qv_fixed(children, three_rows$counts[seq_len(rows), , drop = FALSE],
                    three_rows$fraction[seq_len(rows)], depth, prior)
    expect(!is.nan(fit$log_evidence) && fit$prob_null >= 0 && fit$prob_null <= 1,
           sprintf("qv_prior(%s) scored NaN", deparse(args)))
  }
})

test_that("qv_fixed() refuses a cut fraction outside (0, 1) on a split row only", {
  for (bad in list(0, 1, 1.5, -0.5, NaN, NA, Inf, -Inf)) {
    fraction <- c(bad, 0.5, 0.5)
    expect_error(qv_fixed(three_rows$children, three_rows$counts, fraction, three_rows$depth),
                 "`fraction` must be strictly between 0 and 1")
  }
  # A leaf's fraction is never read.
  fit <- qv_fixed(three_rows$children, three_rows$counts, c(0.5, NaN, 7), three_rows$depth)
  expect_false(is.nan(fit$log_evidence))
})

test_that("Beta parameters that vanish next to the counts are refused, not scored NaN", {
  # All of sample 1 falls left of the root's cut: the engine adds precision *
  # (1 - fraction) to the count 5 and takes the Beta function of what is left.
  children <- rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(5L, 5L), c(5L, 2L), c(0L, 3L))
  cases <- list(
    list(precision = 1e-300, fraction = 0.5),
    list(precision = 2, fraction = 1 - 1e-16),
    list(precision = 1e-14, fraction = 1e-3),
    list(precision = 2, fraction = 1e-17)
  )
  for (case in cases) {
    engine <- .Call(fixed_routine, children, counts, c(case$fraction, 0.5, 0.5), c(0L, 1L, 1L),
                    engine_settings(precision = case$precision))
    if (case$fraction < 0.5) {
      # Only the right-hand parameter meets a count here; the refusal is
      # symmetric all the same.
      expect_false(is.nan(engine$log_evidence))
    } else {
      expect(is.nan(engine$log_evidence),
             sprintf("the engine scored %s without NaN", deparse(case)))
    }
    expect_error(qv_fixed(children, counts, c(case$fraction, 0.5, 0.5), c(0, 1, 1),
                          qv_prior(precision = case$precision, max_depth = 3)),
                 "must not vanish next to 10 observations")
  }
  # A cut whose cells hold no observation still needs parameters clear of
  # zero: the node table's effect takes digamma of them.
  empty <- matrix(0L, 3, 2)
  expect_true(is.nan(.Call(fixed_routine, children, empty, c(0.5, 0.5, 0.5), c(0L, 1L, 1L),
                           engine_settings(precision = 1e-310))$tree$effect[1]))
  expect_error(qv_fixed(children, empty, c(0.5, 0.5, 0.5), c(0, 1, 1),
                        qv_prior(precision = 1e-310, max_depth = 3)),
               "must not vanish next to 1 observations")
  # Small but clear of the rounding: accepted and finite.
  fit <- qv_fixed(children, counts, c(0.5, 0.5, 0.5), c(0, 1, 1),
                  qv_prior(precision = 1e-12, max_depth = 3))
  expect_true(is.finite(fit$log_evidence))

  # The search refuses the same for its narrowest cut and its number of rows.
  x <- matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1)
  expect_error(qv_search(x, rep(0:1, 3), qv_prior(precision = 1e-300)),
               "`precision` / \\(`split_grid` \\+ 1\\) must not vanish next to 6 observations")
  fit <- qv_search(x, rep(0:1, 3), qv_prior(precision = 1e-9, split_grid = 3, min_node = 2),
                   qv_control(particles = 3))
  expect_true(is.finite(fit$log_evidence))
})

test_that("a precision past 1e300 is refused: the engine overflows it into NaN", {
  engine <- suppressWarnings(score(engine_settings(precision = 1.7e308)))
  expect_true(is.nan(engine$log_evidence))
  expect_error(qv_prior(precision = 1.7e308), "`precision` must be in \\(0, 1e\\+300\\]")
  expect_identical(qv_prior(precision = 1e300)$precision, 1e300)
})

test_that("settings objects edited after they were made are checked again", {
  cases <- list(
    list(field = "precision", value = -1, message = "`prior`: `precision` must be in"),
    list(field = "gamma", value = 2, message = "`prior`: `gamma` must be in"),
    list(field = "prune", value = NaN, message = "`prior`: `prune` must be a single finite"),
    list(field = "split_grid", value = 0L, message = "`prior`: `split_grid` must be a whole"),
    list(field = "max_depth", value = c(1L, 2L), message = "`prior`: `max_depth` must be a single")
  )
  x <- matrix(c(0.1, 0.4, 0.6, 0.9), ncol = 1)
  for (case in cases) {
    prior <- qv_prior(max_depth = 3)
    prior[[case$field]] <- case$value
    expect_s3_class(prior, "qv_prior")
    expect_error(qv_fixed(three_rows$children, three_rows$counts, three_rows$fraction,
                          three_rows$depth, prior), case$message)
    expect_error(qv_search(x, c(0, 0, 1, 1), prior), case$message)
  }
  control <- qv_control(particles = 2)
  control$particles <- 0
  expect_error(qv_search(x, c(0, 0, 1, 1), control = control),
               "`control`: `particles` must be a whole number from 1")
  control <- qv_control(particles = 2)
  control$resample_power <- -Inf
  expect_error(qv_search(x, c(0, 0, 1, 1), control = control),
               "`control`: `resample_power` must be a single finite number")
  # Untouched objects pass unchanged.
  prior <- qv_prior(max_depth = 2, min_node = 2, split_grid = 3, precision = 2, eta = 0.02)
  set.seed(3)
  direct <- .Call(quorvel:::`_quorvel_qv_smc_cpp`, x, c(0L, 0L, 1L, 1L), prior,
                  qv_control(particles = 3))
  set.seed(3)
  expect_identical(qv_search(x, c(0, 0, 1, 1), prior, qv_control(particles = 3)), direct)
})

test_that("settings of length 0 or 2, missing values and wrong types are refused", {
  values <- list(numeric(0), c(1, 2), NA, NaN, "1", list(1), NULL)
  for (name in c("max_depth", "split_grid", "min_node", "gamma", "beta", "prune",
                 "precision", "eta")) {
    for (value in values) {
      if (is.null(value) && name %in% c("min_node", "precision", "eta")) next   # NULL: from the data
      args <- stats::setNames(list(value), name)
      if (is.null(value)) args <- stats::setNames(list(NULL), name)
      expect_error(do.call(qv_prior, args), sprintf("`%s` must be", name))
    }
  }
  for (name in c("particles", "ess_threshold", "resample_power")) {
    for (value in values) {
      expect_error(do.call(qv_control, stats::setNames(list(value), name)),
                   sprintf("`%s` must be", name))
    }
  }
  for (value in list(NA, 1, "TRUE", logical(0), c(TRUE, FALSE))) {
    expect_error(qv_prior(midpoint_spike = value), "`midpoint_spike` must be TRUE or FALSE")
    expect_error(qv_control(keep_particles = value), "`keep_particles` must be TRUE or FALSE")
  }
})

test_that("sizes that would take gigabytes are refused by the R functions", {
  expect_error(qv_control(particles = 1e5 + 1, keep_particles = TRUE),
               "`particles` must be at most 100000 when `keep_particles` is TRUE")
  expect_identical(qv_control(particles = 1e5, keep_particles = TRUE)$particles, 100000L)
  expect_identical(qv_control(particles = 1e5 + 1)$particles, 100001L)
  expect_error(qv_control(particles = 1e6 + 1), "`particles` must be a whole number")
  expect_error(qv_prior(split_grid = 1e5 + 1), "`split_grid` must be a whole number")
  # 101 columns at the largest grid is past 1e7 candidate cuts per proposal.
  x <- matrix(0.5, 2, 101)
  expect_error(qv_search(x, c(0, 1), qv_prior(split_grid = 1e5)),
               "`split_grid` times the number of columns of `x` must be at most 1e7")
  fit <- qv_search(x[, 1:100], c(0, 1), qv_prior(split_grid = 1e5, min_node = 3),
                   qv_control(particles = 2))
  expect_identical(fit$proposals, 0L)
})

test_that("the R limits lie inside the engine's own allocation guards", {
  ns <- asNamespace("quorvel")
  search <- function(x, prior, control) {
    .Call(ns$`_quorvel_qv_smc_cpp`, x, rep(0:1, length.out = nrow(x)), prior, control)
  }
  prior <- unclass(ns$resolve_prior(qv_prior(min_node = 1000), 6))
  one <- matrix(seq(0.1, 0.6, 0.1), ncol = 1)
  # The engine refuses one particle past its guard and takes the R limit
  # (a root that cannot be cut stops at once, so this costs one allocation).
  expect_lt(ns$max_particles, ns$engine_max_particles)
  guard <- format(ns$engine_max_particles, scientific = FALSE)
  past_guard <- utils::modifyList(unclass(qv_control()),
                                  list(particles = ns$engine_max_particles + 1))
  expect_error(search(one, prior, past_guard),
               sprintf("Invalid control particles: it must be at most %s.", guard), fixed = TRUE)
  expect_identical(search(one, prior, unclass(qv_control(particles = ns$max_particles)))$proposals,
                   0L)
  expect_error(qv_control(particles = ns$max_particles + 1), "`particles` must be a whole number")
  # The grid: the R check and the engine's stop at the same number of cuts.
  wide <- matrix(0.5, 6, 2)
  at_limit <- utils::modifyList(prior, list(split_grid = ns$max_grid_cuts / 2))
  past_limit <- utils::modifyList(prior, list(split_grid = ns$max_grid_cuts / 2 + 1))
  expect_error(search(wide, past_limit, unclass(qv_control(particles = 1))),
               "split_grid times the number of columns of x must be at most 10000000")
  expect_identical(search(wide, at_limit, unclass(qv_control(particles = 1)))$proposals, 0L)
  expect_error(ns$check_grid_size(past_limit$split_grid, 2), "must be at most 1e7")
  expect_true(ns$check_grid_size(at_limit$split_grid, 2))
})

test_that("a non-finite evidence is never reported as certainty of the null", {
  children <- rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(4L, 4L), c(4L, 0L), c(0L, 4L))
  # A prior edited past the checks of qv_prior(): the engine scores it NaN
  # and reports a null probability of 1 ...
  bad <- utils::modifyList(unclass(qv_prior(max_depth = 3, min_node = 2, precision = 2, eta = 0)),
                           list(prune = NaN))
  raw <- .Call(quorvel:::`_quorvel_qv_fixed_cpp`, children, counts, rep(0.5, 3), c(0L, 1L, 1L), bad)
  expect_false(is.finite(raw$log_evidence))
  expect_identical(raw$prob_null, 1)
  # ... which the R layer turns into NA with a warning.
  expect_warning(shown <- quorvel:::null_unless_finite(raw), "the log evidence is not finite")
  expect_true(is.na(shown$prob_null))
})
