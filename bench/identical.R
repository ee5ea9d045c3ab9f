# The engine's results, errors and random-number state under two builds of
# the package: every case below runs in a fresh Rscript process per build,
# and the two saved outcomes must be identical().
#
#   Rscript bench/identical.R OLD_LIB NEW_LIB > bench/identical.out
#
# OLD_LIB and NEW_LIB are R libraries that hold a build of quorvel each (for
# instance /work/baselib, the starting commit, and a library the working
# tree was installed into). A case's outcome is what the call returned, or
# the error it signalled (its message, call and class vector), and
# .Random.seed after the call; each case starts from set.seed() of its own.
# An error that Rcpp raised for the engine also carries a C++ stack trace of
# the build ("cppstack": library paths and addresses, which differ between
# any two processes), of which only the presence is compared. A case whose
# outcomes differ only in "peak_particle_payload_bytes", the memory figure of
# the population's representation, is reported as such. The cases are
# the searches of the R functions on several kinds of data, the fixed-tree
# analysis, the exact sum over trees, and the raw routines on the arguments
# that fail, each of the engine's messages at least once; warnings of R's
# lbeta that leave the engine by a jump; a user interrupt; independent
# searches on the same data (the routine that runs them in one call, where a
# build has it, against the search routine called in turn). The exact sum's
# cases call its routine with six arguments (regions and by_variable), so
# they compare only between builds that hold that form (75900c8 on). A case
# that differs is followed by the elements that differ, with the largest
# relative difference of their numbers. Against a build before issue 29,
# fits with permutations differ in their permuted statistics (summed for
# many relabellings at once, to about 1e-15) and gain `p_value_exact`, and
# fits on tied data differ (the exact sum moves its cuts off ties); the
# `quorvel_permutations_*` cases compare the rest of such fits, the p-value
# and the generator's state after them, which must not differ.

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# ---- the cases -----------------------------------------------------------------

smc <- function(x, group, prior, control) .Call(quorvel:::`_quorvel_qv_smc_cpp`, x, group,
                                                prior, control)
fixed <- function(children, counts, fraction, depth, prior) {
  .Call(quorvel:::`_quorvel_qv_fixed_cpp`, children, counts, fraction, depth, prior)
}
exact <- function(x, group, prior, cells = 5e5, regions = matrix(0, 0L, 2L * ncol(x)),
                  by_variable = FALSE) {
  .Call(quorvel:::`_quorvel_qv_exact_cpp`, x, group, prior, cells, regions, by_variable)
}

# `count` independent searches: through the routine that runs them in one
# call where the build has it, else as `count` calls of the search routine
# in turn, which is what that routine must reproduce. An error or warning is
# kept as its message and class: the two forms call the engine from
# different R calls.
searches <- function(x, group, prior, control, count) {
  routine <- get0("_quorvel_qv_searches_cpp", envir = asNamespace("quorvel"), inherits = FALSE)
  kept <- function(e) list(message = conditionMessage(e), class = class(e))
  tryCatch(if (is.null(routine)) {
    lapply(seq_len(count), function(i) smc(x, group, prior, control))
  } else {
    .Call(routine, x, group, prior, control, as.integer(count))
  }, error = kept, warning = kept)
}

# The lists as the routines read them.
raw_prior <- function(...) {
  utils::modifyList(list(max_depth = 4L, split_grid = 7L, min_node = 4L, midpoint_spike = FALSE,
                         gamma = 0.3, beta = 2, prune = 0.1, precision = 2, eta = 0.02),
                    list(...))
}
raw_control <- function(...) {
  utils::modifyList(list(particles = 8L, ess_threshold = 0.5, resample_power = 1,
                         keep_particles = FALSE), list(...))
}

# Unit-scale samples of n rows in d variables, sample 2 shifted on the first.
unit_data <- function(n, d, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * d), ncol = d)
  group <- rep(0:1, length.out = n)
  x[group == 1L, 1] <- x[group == 1L, 1]^1.5
  list(x = x, group = group)
}
# Data units, two samples of 60 and 70 rows in 3 variables.
raw_data <- function(seed, digits = NULL) {
  set.seed(seed)
  x <- matrix(stats::rnorm(180), ncol = 3)
  y <- matrix(stats::rnorm(210), ncol = 3)
  y[, 2] <- y[, 2] * 1.4
  if (!is.null(digits)) {
    x <- round(x, digits)
    y <- round(y, digits)
  }
  list(x = x, y = y)
}

cases <- list(
  # Searches through the R functions.
  search_continuous = function() {
    d <- unit_data(400, 3, 1)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 50))
  },
  search_tied = function() {
    d <- unit_data(400, 3, 2)
    qv_search(round(d$x, 1), d$group, qv_prior(), qv_control(particles = 50))
  },
  search_keep_particles = function() {
    d <- unit_data(300, 2, 3)
    qv_search(d$x, d$group, qv_prior(max_depth = 4), qv_control(particles = 40,
                                                                  keep_particles = TRUE))
  },
  search_one_variable = function() {
    d <- unit_data(300, 1, 4)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 30))
  },
  search_root_not_cut = function() {
    d <- unit_data(40, 2, 5)
    qv_search(d$x, d$group, qv_prior(min_node = 100), qv_control(particles = 10))
  },
  search_depth_zero = function() {
    d <- unit_data(40, 2, 5)
    qv_search(d$x, d$group, qv_prior(max_depth = 0), qv_control(particles = 10))
  },
  search_one_particle = function() {
    d <- unit_data(300, 3, 6)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 1))
  },
  search_many_particles = function() {
    d <- unit_data(300, 3, 7)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 3000))
  },
  search_always_resampling = function() {
    d <- unit_data(300, 3, 8)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 60, ess_threshold = 1.5,
                                                     resample_power = 0.5))
  },
  search_larger = function() {
    d <- unit_data(40000, 5, 9)
    qv_search(d$x, d$group, qv_prior(max_depth = 6), qv_control(particles = 100))
  },
  search_wide = function() {
    d <- unit_data(200, 30, 10)
    qv_search(d$x, d$group, qv_prior(), qv_control(particles = 30))
  },
  search_midpoint_spike = function() {
    d <- unit_data(300, 2, 11)
    qv_search(d$x, d$group, qv_prior(midpoint_spike = TRUE), qv_control(particles = 30))
  },
  quorvel_continuous = function() {
    d <- raw_data(12)
    fit <- quorvel(d$x, d$y)
    fit$call <- NULL
    fit
  },
  quorvel_tied = function() {
    d <- raw_data(13, digits = 0)
    fit <- quorvel(d$x, d$y)
    fit$call <- NULL
    fit
  },
  quorvel_one_variable = function() {
    d <- raw_data(14)
    fit <- quorvel(d$x[, 1, drop = FALSE], d$y[, 1, drop = FALSE])
    fit$call <- NULL
    fit
  },
  quorvel_permutations = function() {
    d <- raw_data(15)
    fit <- quorvel(d$x, d$y, permutations = 19)
    fit$call <- NULL
    fit
  },
  # The relabelled sums of one recursion (issue 29) against a sum of each
  # relabelling: the fit but its permuted statistics, the p-value and the
  # generator's state afterwards must be identical; the statistics to 10
  # digits (they are summed in another order).
  quorvel_permutations_fit = function() {
    d <- raw_data(15)
    fit <- quorvel(d$x, d$y, permutations = 19)
    fit$call <- NULL
    fit[setdiff(names(fit), c("permuted", "p_value_exact"))]
  },
  quorvel_permutations_statistics = function() {
    d <- raw_data(16)
    signif(quorvel(d$x, d$y, permutations = 19)$permuted, 10)
  },
  quorvel_permutations_axes = function() {
    d <- raw_data(17)
    fit <- quorvel(d$x, d$y, permutations = 29, directions = "axes")
    list(p_value = fit$p_value, permuted = signif(fit$permuted, 10))
  },
  quorvel_groups_permutations = function() {
    set.seed(18)
    x <- matrix(stats::rnorm(240), ncol = 2)
    g <- rep(c("a", "b", "c"), each = 40)
    x[g == "c", 1] <- x[g == "c", 1] + 0.8
    fit <- suppressWarnings(quorvel(x, group = g, permutations = 19))
    list(table = signif(fit$table[, c("prob_null", "log_bf", "p_value", "p_adjusted")], 10),
         log_bf = vapply(fit$fits, `[[`, 0, "log_bf"))
  },
  # Without ties and without permutations every result is the sum's own.
  quorvel_continuous_both = function() {
    d <- raw_data(19)
    fit <- quorvel(d$x, d$y, permutations = 0, directions = "both")
    fit$call <- NULL
    fit
  },
  quorvel_variables_continuous = function() {
    d <- raw_data(20)
    qv_variables(quorvel(d$x, d$y, permutations = 0))
  },

  # The fixed-tree analysis.
  fixed_valid = function() {
    children <- rbind(c(2, 3), c(0, 0), c(4, 5), c(0, 0), c(0, 0))
    counts <- rbind(c(40, 40), c(30, 10), c(10, 30), c(4, 20), c(6, 10))
    qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.3, 0.5, 0.5), depth = c(0, 1, 1, 2, 2),
             prior = qv_prior(max_depth = 4))
  },
  fixed_node_table = function() {
    d <- unit_data(300, 2, 16)
    fit <- qv_search(d$x, d$group, qv_prior(), qv_control(particles = 20))
    qv_fixed(fit$tree, prior = qv_prior())
  },
  fixed_invalid_r = function() {
    qv_fixed(rbind(c(2, 3), c(0, 0)), rbind(c(1, 1), c(1, 0)), c(0.5, 0.5), c(0, 1))
  },
  fixed_raw_leaf = function() fixed(matrix(0L, 1, 2), matrix(c(5L, 7L), 1), 0.5, 0L,
                                    raw_prior()),
  fixed_raw_double_matrices = function() {
    fixed(rbind(c(2, 3), c(0, 0), c(0, 0)), rbind(c(3, 4), c(1, 3), c(2, 1)),
          c(0.4, 0.5, 0.5), c(0, 1, 1), raw_prior())
  },
  fixed_raw_child = function() fixed(matrix(1L, 1, 2), matrix(0L, 1, 2), 0.5, 0L, raw_prior()),
  fixed_raw_depth = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 9L, raw_prior()),
  fixed_raw_dimensions = function() fixed(matrix(0L, 1, 3), matrix(0L, 1, 2), 0.5, 0L,
                                          raw_prior()),
  fixed_raw_no_rows = function() fixed(matrix(0L, 0, 2), matrix(0L, 0, 2), numeric(0),
                                       integer(0), raw_prior()),
  fixed_raw_max_depth = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 0L,
                                         raw_prior(max_depth = -1L)),
  fixed_raw_not_a_matrix = function() fixed(c(0L, 0L), matrix(0L, 1, 2), 0.5, 0L, raw_prior()),
  fixed_raw_character_depth = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, "0",
                                               raw_prior()),
  fixed_raw_prior_unnamed = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 0L,
                                             unname(raw_prior())),
  fixed_raw_prior_missing = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 0L,
                                             raw_prior()[-c(2, 9)]),
  fixed_raw_prior_vector = function() fixed(matrix(0L, 1, 2), matrix(0L, 1, 2), 0.5, 0L,
                                            unlist(raw_prior())),
  # R's lbeta warns here; tryCatch() leaves the engine at the warning.
  fixed_raw_huge_precision = function() {
    tryCatch(fixed(rbind(c(2L, 3L), 0L, 0L), matrix(5L, 3, 2), rep(0.5, 3), c(0L, 1L, 1L),
                   raw_prior(precision = 1.7e308)), warning = identity)
  },
  fixed_raw_huge_precision_muffled = function() {
    suppressWarnings(fixed(rbind(c(2L, 3L), 0L, 0L), matrix(5L, 3, 2), rep(0.5, 3),
                           c(0L, 1L, 1L), raw_prior(precision = 1.7e308)))
  },
  fixed_raw_huge_precision_warn2 = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    fixed(rbind(c(2L, 3L), 0L, 0L), matrix(5L, 3, 2), rep(0.5, 3), c(0L, 1L, 1L),
          raw_prior(precision = 1.7e308))
  },
  fixed_raw_tiny_precision = function() {
    fixed(rbind(c(2L, 3L), 0L, 0L), matrix(0L, 3, 2), rep(0.5, 3), c(0L, 1L, 1L),
          raw_prior(precision = 1e-310))
  },

  # The search routine, raw.
  smc_raw = function() {
    d <- unit_data(200, 2, 17)
    smc(d$x, d$group, raw_prior(), raw_control())
  },
  smc_raw_na_group = function() {
    d <- unit_data(200, 2, 18)
    smc(d$x, replace(d$group, c(3, 8), NA), raw_prior(), raw_control())
  },
  smc_raw_integer_x = function() smc(matrix(0L, 20, 1), rep(0:1, 10), raw_prior(), raw_control()),
  smc_raw_huge_max_depth = function() {
    d <- unit_data(60, 1, 19)
    smc(d$x, d$group, raw_prior(max_depth = 1e9, min_node = 2L), raw_control())
  },
  smc_raw_data_frame = function() {
    d <- unit_data(50, 2, 20)
    smc(as.data.frame(d$x), d$group, raw_prior(), raw_control())
  },
  smc_raw_not_a_matrix = function() smc(stats::runif(10), rep(0:1, 5), raw_prior(), raw_control()),
  smc_raw_nan = function() {
    x <- matrix(c(NaN, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1)
    smc(x, rep(0:1, 3), raw_prior(min_node = 2L, split_grid = 3L), raw_control(particles = 3L))
  },
  smc_raw_infinite_power = function() {
    d <- unit_data(60, 2, 21)
    smc(d$x, d$group, raw_prior(), raw_control(resample_power = Inf, ess_threshold = 2))
  },
  smc_raw_nan_precision = function() {
    d <- unit_data(60, 2, 22)
    smc(d$x, d$group, raw_prior(precision = NaN), raw_control())
  },
  smc_raw_prior_unnamed = function() smc(matrix(0.5, 4, 1), 0:3, unname(raw_prior()),
                                         raw_control()),
  smc_raw_prior_missing = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior()[-5],
                                         raw_control()),
  smc_raw_prior_extent = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(gamma = c(0.1, 0.2)),
                                        raw_control()),
  smc_raw_prior_type = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(prune = "a"),
                                      raw_control()),
  smc_raw_max_depth_before_control = function() {
    smc(matrix(0.5, 4, 1), 0:3, raw_prior(max_depth = -1L), raw_control()[-1])
  },
  smc_raw_control_missing = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(),
                                           raw_control()[-3]),
  smc_raw_control_type = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(),
                                        raw_control(particles = "many")),
  smc_raw_particles_zero = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(),
                                          raw_control(particles = 0L)),
  smc_raw_particles_huge = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(),
                                          raw_control(particles = 1e9)),
  smc_raw_particles_kept = function() smc(matrix(0.5, 4, 1), 0:3, raw_prior(),
                                          raw_control(particles = 1e5 + 1, keep_particles = TRUE)),
  smc_raw_group_short = function() smc(matrix(0.5, 4, 1), 0:2, raw_prior(), raw_control()),
  smc_raw_group_character = function() smc(matrix(0.5, 4, 1), c("a", "b", "a", "b"), raw_prior(),
                                           raw_control()),
  smc_raw_split_grid_ceiling = function() smc(matrix(0.5, 4, 2), 0:3,
                                              raw_prior(split_grid = 6e6), raw_control()),
  smc_raw_split_grid_zero = function() smc(matrix(0.5, 40, 1), rep(0:1, 20),
                                           raw_prior(split_grid = 0L), raw_control()),
  smc_raw_no_columns = function() smc(matrix(numeric(0), 40, 0), rep(0:1, 20), raw_prior(),
                                      raw_control()),
  # A user interrupt one second into a long search (SIGINT to this process)
  # ends the call as R's interrupt; the state after it depends on the moment,
  # so the case keeps the condition's class and sets a seed again.
  smc_interrupted = function() {
    d <- unit_data(2e5, 8, 23)
    system(sprintf("(sleep 1; kill -INT %d) &", Sys.getpid()))
    got <- tryCatch(qv_search(d$x, d$group, qv_prior(max_depth = 8),
                              qv_control(particles = 500)),
                    interrupt = function(i) class(i))
    set.seed(0)
    got
  },
  smc_raw_huge_precision = function() {
    tryCatch(smc(matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1), rep(0:1, 3),
                 raw_prior(precision = 1.7e308, min_node = 2L), raw_control()),
             warning = identity)
  },
  smc_raw_huge_precision_warn2 = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    smc(matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1), rep(0:1, 3),
        raw_prior(precision = 1.7e308, min_node = 2L), raw_control())
  },

  # Independent searches on the same data, as the fit runs them: in one call
  # of the engine where the build has the routine for it, else in turn.
  searches_raw = function() {
    d <- unit_data(400, 3, 40)
    searches(d$x, d$group, raw_prior(), raw_control(), 4)
  },
  searches_raw_keep_particles = function() {
    d <- unit_data(600, 2, 41)
    searches(d$x, d$group, raw_prior(), raw_control(particles = 30L, keep_particles = TRUE), 3)
  },
  searches_raw_tied = function() {
    d <- unit_data(500, 3, 42)
    searches(round(d$x, 1), d$group, raw_prior(), raw_control(), 4)
  },
  searches_raw_one_particle = function() {
    d <- unit_data(300, 2, 43)
    searches(d$x, d$group, raw_prior(), raw_control(particles = 1L), 6)
  },
  searches_raw_always_resampling = function() {
    d <- unit_data(300, 3, 44)
    searches(d$x, d$group, raw_prior(),
             raw_control(particles = 40L, ess_threshold = 1.5, resample_power = 0.5), 4)
  },
  searches_raw_midpoint_spike = function() {
    d <- unit_data(300, 2, 45)
    searches(d$x, d$group, raw_prior(midpoint_spike = TRUE), raw_control(), 4)
  },
  searches_raw_deep = function() {
    d <- unit_data(20000, 2, 46)
    searches(d$x, d$group, raw_prior(max_depth = 10L, min_node = 4L),
             raw_control(particles = 12L), 4)
  },
  # No difference: the searches part ways, deep in their trees.
  searches_raw_no_difference = function() {
    set.seed(52)
    x <- matrix(stats::runif(40000), ncol = 2)
    searches(x, rep(0:1, length.out = nrow(x)), raw_prior(max_depth = 10L, min_node = 4L),
             raw_control(particles = 12L), 4)
  },
  # More row sets than the splits kept for later searches may hold.
  searches_raw_many_sets = function() {
    d <- unit_data(1e5, 4, 47)
    searches(d$x, d$group, raw_prior(max_depth = 7L, min_node = 4L),
             raw_control(particles = 25L), 3)
  },
  searches_raw_larger = function() {
    d <- unit_data(40000, 5, 48)
    searches(d$x, d$group, raw_prior(max_depth = 6L, split_grid = 15L),
             raw_control(particles = 25L), 4)
  },
  searches_raw_na_group = function() {
    d <- unit_data(200, 2, 49)
    searches(d$x, replace(d$group, c(3, 8), NA), raw_prior(), raw_control(), 3)
  },
  searches_raw_nan = function() {
    x <- matrix(c(NaN, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1)
    searches(x, rep(0:1, 3), raw_prior(min_node = 2L, split_grid = 3L),
             raw_control(particles = 3L), 3)
  },
  searches_raw_resampling_fails = function() {
    d <- unit_data(60, 2, 50)
    searches(d$x, d$group, raw_prior(), raw_control(resample_power = Inf, ess_threshold = 2), 3)
  },
  searches_raw_particles_zero = function() {
    searches(matrix(0.5, 4, 1), 0:3, raw_prior(), raw_control(particles = 0L), 2)
  },
  searches_raw_prior_missing = function() {
    searches(matrix(0.5, 4, 1), 0:3, raw_prior()[-5], raw_control(), 2)
  },
  searches_raw_huge_precision = function() {
    searches(matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1), rep(0:1, 3),
             raw_prior(precision = 1.7e308, min_node = 2L), raw_control(), 3)
  },
  quorvel_searches = function() {
    d <- raw_data(51)
    fit <- quorvel(d$x, d$y, control = qv_control(method = "search"), permutations = 5)
    fit$call <- NULL
    fit
  },

  # The exact sum over trees, through the internal R function and raw.
  exact_continuous = function() {
    d <- unit_data(400, 2, 24)
    quorvel:::qv_exact(d$x, d$group, qv_prior())
  },
  exact_tied = function() {
    d <- unit_data(400, 2, 25)
    quorvel:::qv_exact(round(d$x, 1), d$group, qv_prior())
  },
  exact_one_variable = function() {
    d <- unit_data(300, 1, 26)
    quorvel:::qv_exact(d$x, d$group, qv_prior())
  },
  exact_three_variables = function() {
    d <- unit_data(300, 3, 27)
    quorvel:::qv_exact(d$x, d$group, qv_prior())
  },
  exact_midpoint_spike = function() {
    d <- unit_data(300, 2, 28)
    quorvel:::qv_exact(d$x, d$group, qv_prior(midpoint_spike = TRUE))
  },
  exact_raw = function() {
    d <- unit_data(200, 3, 29)
    exact(d$x, d$group, raw_prior(max_depth = 3L, split_grid = 5L))
  },
  exact_raw_root_not_cut = function() {
    d <- unit_data(40, 2, 30)
    exact(d$x, d$group, raw_prior(min_node = 100L))
  },
  exact_raw_nan = function() {
    x <- matrix(c(NaN, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1)
    exact(x, rep(0:1, 3), raw_prior(min_node = 2L, split_grid = 3L))
  },
  exact_raw_nan_eta = function() {
    d <- unit_data(60, 2, 31)
    exact(d$x, d$group, raw_prior(max_depth = 2L, eta = NaN, midpoint_spike = TRUE))
  },
  exact_raw_nan_eta_regions = function() {
    d <- unit_data(60, 2, 31)
    exact(d$x, d$group, raw_prior(max_depth = 3L, eta = NaN, min_node = 8L),
          regions = rbind(c(0, 0, 0.5, 1)), by_variable = TRUE)
  },
  exact_raw_too_many_cells = function() {
    d <- unit_data(200, 3, 32)
    exact(d$x, d$group, raw_prior(), cells = 10)
  },
  exact_raw_group_short = function() exact(matrix(0.5, 4, 1), 0:2, raw_prior()),
  exact_raw_split_grid_zero = function() exact(matrix(0.5, 40, 1), rep(0:1, 20),
                                               raw_prior(split_grid = 0L)),
  exact_raw_no_columns = function() exact(matrix(numeric(0), 40, 0), rep(0:1, 20), raw_prior()),
  exact_raw_split_grid_ceiling = function() exact(matrix(0.5, 4, 2), 0:3,
                                                  raw_prior(split_grid = 6e6)),
  exact_raw_prior_missing = function() exact(matrix(0.5, 4, 1), 0:3, raw_prior()[-5]),
  exact_raw_max_depth = function() exact(matrix(0.5, 4, 1), 0:3, raw_prior(max_depth = -1L)),
  exact_raw_cells_type = function() exact(matrix(0.5, 4, 1), 0:3, raw_prior(), cells = "many"),
  # Regions and the per-variable probabilities: boxes inside, across and
  # apart from the cells, and every variable's share.
  exact_raw_regions = function() {
    d <- unit_data(300, 3, 33)
    regions <- rbind(c(0, 0, 0, 0.5, 1, 1), c(0.25, 0.25, 0.25, 0.75, 0.75, 0.75),
                     c(0, 0, 0, 1, 1, 1), c(0.9, 0.9, 0.9, 1, 1, 1))
    exact(d$x, d$group, raw_prior(), regions = regions, by_variable = TRUE)
  },
  exact_raw_regions_spike = function() {
    d <- unit_data(250, 2, 34)
    regions <- rbind(c(0, 0, 0.5, 0.5), c(0.5, 0, 1, 1))
    exact(d$x, d$group, raw_prior(midpoint_spike = TRUE, split_grid = 5L), regions = regions,
          by_variable = TRUE)
  },
  exact_raw_by_variable_tied = function() {
    d <- unit_data(300, 4, 35)
    exact(round(d$x, 1), d$group, raw_prior(max_depth = 3L), by_variable = TRUE)
  },
  exact_raw_regions_root_not_cut = function() {
    d <- unit_data(40, 2, 36)
    exact(d$x, d$group, raw_prior(min_node = 100L), regions = rbind(c(0, 0, 1, 1)),
          by_variable = TRUE)
  },
  exact_raw_regions_shape = function() {
    d <- unit_data(40, 2, 37)
    exact(d$x, d$group, raw_prior(), regions = matrix(0.5, 1, 3))
  },
  exact_raw_huge_precision_warn2 = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    exact(matrix(c(0.1, 0.2, 0.4, 0.6, 0.8, 0.9), ncol = 1), rep(0:1, 3),
          raw_prior(precision = 1.7e308, min_node = 2L))
  }
)

# ---- child ---------------------------------------------------------------------

comparable <- function(value) {
  if (!inherits(value, "condition")) return(value)
  list(message = conditionMessage(value), call = conditionCall(value), class = class(value),
       cppstack = !is.null(value$cppstack))
}

# Runs every case under the build in `lib` and saves the outcomes to `out`.
child <- function(lib, out) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  outcomes <- list()
  for (i in seq_along(cases)) {
    set.seed(100 + i)
    value <- tryCatch(cases[[i]](), error = identity)
    outcomes[[names(cases)[i]]] <- list(value = comparable(value), seed = .Random.seed)
  }
  saveRDS(outcomes, out)
}

# ---- parent --------------------------------------------------------------------

# The value with every element named "peak_particle_payload_bytes" removed.
without_payload <- function(value) {
  if (!is.list(value)) return(value)
  keep <- names(value) != "peak_particle_payload_bytes"
  if (!is.null(names(value)) && !all(keep)) {
    attrs <- attributes(value)
    value <- value[keep]
    attributes(value) <- c(attributes(value), attrs[setdiff(names(attrs), c("names", names(attributes(value))))])
  }
  if (is.data.frame(value)) return(value)
  value[] <- lapply(value, without_payload)
  value
}

describe <- function(value) {
  if (is.list(value) && identical(names(value), c("message", "call", "class", "cppstack"))) {
    sprintf("%s (%s): %s", if ("error" %in% value$class) "error" else "warning",
            value$class[1], value$message)
  } else if (is.list(value) && identical(names(value), c("message", "class"))) {
    sprintf("%s (%s): %s", if ("error" %in% value$class) "error" else "warning",
            value$class[1], value$message)
  } else if (is.list(value) && is.null(names(value)) && length(value) > 0L &&
             all(vapply(value, function(v) !is.null(v$prob_null), TRUE))) {
    sprintf("%d results, prob_null %s", length(value),
            paste(sprintf("%.6g", vapply(value, `[[`, 0, "prob_null")), collapse = " "))
  } else if (is.character(value)) {
    paste("caught:", paste(value, collapse = " "))
  } else if (is.list(value) && !is.null(value$prob_null)) {
    sprintf("result, prob_null %.6g", value$prob_null)
  } else {
    "result"
  }
}

# Where two outcomes differ: the top-level elements that do, each with the
# largest relative difference of its numbers where both hold the same
# shape, and whether the seeds after them do.
differences <- function(old, new) {
  a <- old$value
  b <- new$value
  parts <- if (is.list(a) && is.list(b) && !is.null(names(a))) {
    keys <- union(names(a), names(b))
    vapply(keys[!vapply(keys, function(k) identical(a[[k]], b[[k]]), NA)], function(k) {
      x <- unlist(a[[k]])
      y <- unlist(b[[k]])
      if (is.null(a[[k]]) || is.null(b[[k]])) {
        sprintf("%s (%s)", k, if (is.null(a[[k]])) "new" else "gone")
      } else if (is.numeric(x) && is.numeric(y) && length(x) == length(y)) {
        sprintf("%s (largest relative difference %.1e)", k,
                max(abs(x - y) / pmax(abs(x), abs(y), 1e-300), 0, na.rm = TRUE))
      } else {
        k
      }
    }, "")
  } else "the result"
  seed <- if (identical(old$seed, new$seed)) "" else "; .Random.seed after differs"
  paste0("    differs in: ", paste(parts, collapse = ", "), seed)
}

main <- function(args) {
  if (length(args) != 2) stop("usage: Rscript bench/identical.R OLD_LIB NEW_LIB")
  libs <- c(old = normalizePath(args[1]), new = normalizePath(args[2]))
  files <- c(old = tempfile(fileext = ".rds"), new = tempfile(fileext = ".rds"))
  for (k in names(libs)) {
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script_path()), "--child", shQuote(libs[[k]]), shQuote(files[[k]])))
    if (status != 0) stop("the child of ", k, " failed")
  }
  old <- readRDS(files[["old"]])
  new <- readRDS(files[["new"]])
  built <- vapply(libs, function(lib) utils::packageDescription("quorvel", lib.loc = lib)$Built, "")
  cat(sprintf("quorvel engine outcomes, %s\n", format(Sys.time(), "%Y-%m-%d %H:%M")))
  for (k in names(libs)) cat(sprintf("%s: %s (built %s)\n", k, libs[[k]], built[[k]]))
  cat("\n")
  same <- but_payload <- logical(0)
  for (name in names(cases)) {
    same[[name]] <- identical(old[[name]], new[[name]])
    but_payload[[name]] <- same[[name]] ||
      identical(without_payload(old[[name]]), without_payload(new[[name]]))
    status <- if (same[[name]]) "identical" else if (but_payload[[name]]) "payload" else "DIFFERENT"
    cat(sprintf("%-34s %-9s %s\n", name, status, describe(new[[name]]$value)))
    if (!but_payload[[name]]) cat(differences(old[[name]], new[[name]]), "\n", sep = "")
  }
  cat(sprintf("\n%d of %d cases identical (result or condition, and .Random.seed after)\n",
              sum(same), length(same)))
  cat(sprintf("%d of %d identical but for peak_particle_payload_bytes (\"payload\" above)\n",
              sum(but_payload & !same), length(same)))
  invisible(all(but_payload))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  child(args[2], args[3])
} else {
  quit(status = if (main(args)) 0 else 1)
}
