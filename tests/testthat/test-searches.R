# Independent searches in one call of the engine share the copy of the data,
# the root's rows, the candidates of the row sets met before and the splits
# that an earlier search made; each result, error and draw must still be
# that of as many calls of the search routine in turn.

searches_routine <- quorvel:::`_quorvel_qv_searches_cpp`

# What a run gave (its value, or its error's message and class) and the
# generator's state after it, from set.seed(seed).
outcome <- function(run, seed) {
  set.seed(seed)
  value <- tryCatch(run(), error = function(e) list(message = conditionMessage(e), class = class(e)))
  list(value = value, seed = .Random.seed)
}

# The routine's `count` searches against `count` calls of the search
# routine in turn, from the same seed.
expect_as_in_turn <- function(x, group, prior, control, count, seed = 7) {
  shared <- outcome(function() .Call(searches_routine, x, group, prior, control, count), seed)
  in_turn <- outcome(function() lapply(seq_len(count), function(i) smc_call(x, group, prior, control)),
                     seed)
  expect_identical(shared, in_turn)
  invisible(shared$value)
}

# Unit-scale samples of n rows in d variables; sample 2 differs on the
# first by the power `shift` (1: no difference).
unit_samples <- function(n, d, shift = 1.5, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::runif(n * d), ncol = d)
  group <- rep(0:1, length.out = n)
  x[group == 1L, 1] <- x[group == 1L, 1]^shift
  list(x = x, group = as.integer(group))
}

test_that("searches sharing their preparation give the results and draws of searches in turn", {
  cases <- list(
    list(data = unit_samples(400, 3), prior = engine_prior(), control = engine_control(), count = 4),
    list(data = unit_samples(400, 3), prior = engine_prior(), control = engine_control(), count = 1),
    list(data = unit_samples(600, 2, seed = 2), prior = engine_prior(max_depth = 4L),
         control = engine_control(particles = 30L, keep_particles = TRUE), count = 3),
    # Tied values, which many rows share with a cut.
    list(data = within(unit_samples(500, 3, seed = 3), x <- round(x, 1)), prior = engine_prior(),
         control = engine_control(), count = 4),
    list(data = unit_samples(300, 2, seed = 4), prior = engine_prior(),
         control = engine_control(particles = 1L), count = 6),
    list(data = unit_samples(300, 3, seed = 5), prior = engine_prior(),
         control = engine_control(particles = 40L, ess_threshold = 1.5, resample_power = 0.5),
         count = 4),
    list(data = unit_samples(300, 2, seed = 6), prior = engine_prior(midpoint_spike = TRUE),
         control = engine_control(), count = 4),
    list(data = within(unit_samples(200, 2, seed = 7), group[group == 1L] <- NA),
         prior = engine_prior(), control = engine_control(), count = 3),
    # No difference and deep trees: the searches part ways, and trees of one
    # search meet the same cells by different paths.
    list(data = unit_samples(20000, 2, shift = 1, seed = 8),
         prior = engine_prior(max_depth = 10L, min_node = 4L),
         control = engine_control(particles = 12L), count = 4),
    # More row sets than the memo of splits may keep (a megabyte here).
    list(data = unit_samples(1e5, 4, shift = 1.05, seed = 9),
         prior = engine_prior(max_depth = 7L, min_node = 4L),
         control = engine_control(particles = 25L), count = 3),
    list(data = unit_samples(300, 3, seed = 10), prior = engine_prior(min_node = 1000L),
         control = engine_control(), count = 2),
    list(data = unit_samples(300, 3, seed = 10), prior = engine_prior(max_depth = 0L),
         control = engine_control(), count = 2)
  )
  for (case in cases) {
    d <- case$data
    got <- expect_as_in_turn(d$x, d$group, case$prior, case$control, case$count)
    expect_length(got, case$count)
  }
  # The searches are independent: their draws differ, and so do their trees.
  d <- unit_samples(400, 3)
  set.seed(1)
  got <- .Call(searches_routine, d$x, d$group, engine_prior(), engine_control(), 2L)
  expect_false(identical(got[[1]]$weights, got[[2]]$weights))
})

test_that("searches sharing their preparation fail as the first failing search in turn", {
  d <- unit_samples(60, 2)
  nan <- d
  nan$x[1:30, 1] <- NaN
  cases <- list(
    list(data = d, prior = engine_prior(), control = engine_control(particles = 0L),
         message = "Invalid control particles: it must be 1 or more."),
    list(data = within(d, group <- group[-1]), prior = engine_prior(), control = engine_control(),
         message = "Invalid group: it needs one entry per row of x."),
    list(data = d, prior = engine_prior(split_grid = 0L), control = engine_control(),
         message = "No candidate cuts"),
    list(data = d, prior = engine_prior(max_depth = -2L), control = engine_control(),
         message = "Invalid prior max_depth: it must be 0 or more."),
    list(data = d, prior = engine_prior()[-4], control = engine_control(),
         message = "Index out of bounds: [index='midpoint_spike']."),
    list(data = d, prior = engine_prior(), control = engine_control()[-3],
         message = "Index out of bounds: [index='resample_power']."),
    list(data = within(d, x <- as.data.frame(x)), prior = engine_prior(), control = engine_control(),
         message = "Not compatible with requested type: [type=list; target=double]."),
    # Failures after draws: a split of NaN values, and a resampling whose
    # tempered weights are not finite, in the first search.
    list(data = nan, prior = engine_prior(min_node = 2L, split_grid = 3L),
         control = engine_control(), message = "Internal split count mismatch."),
    list(data = d, prior = engine_prior(max_depth = 1L, min_node = 10L, split_grid = 7L),
         control = engine_control(particles = 7L, ess_threshold = 2, resample_power = Inf),
         message = "Non-finite particle or proposal weights.")
  )
  for (case in cases) {
    got <- expect_as_in_turn(case$data$x, case$data$group, case$prior, case$control, 3L)
    expect_true(startsWith(got$message, case$message))
  }
  for (count in list(0L, -1L, NA_integer_)) {
    expect_error(.Call(searches_routine, d$x, d$group, engine_prior(), engine_control(), count),
                 "Invalid searches: it must be 1 or more.", fixed = TRUE)
  }
})

test_that("the fit's searches are those of the search routine in turn", {
  d <- unit_samples(3000, 3, seed = 11)
  prior <- quorvel:::search_prior(qv_prior(), nrow(d$x), ncol(d$x))
  control <- qv_control(particles = 40, searches = 4, method = "search")
  set.seed(3)
  found <- quorvel:::tree_evidence(d$x, d$group, prior, control, report = TRUE)
  after <- .Random.seed
  set.seed(3)
  kept <- quorvel:::keep_trees(modifyList(control, list(particles = 10L)))
  each <- lapply(1:4, function(i) quorvel:::search_unit(d$x, d$group, prior, kept))
  expect_identical(.Random.seed, after)
  scores <- vapply(each, function(s) max(s$particle_scores), 0)
  expect_identical(found$engine$tree, each[[which.max(scores)]]$tree)
  log_z <- vapply(each, `[[`, 0, "log_evidence")
  expect_identical(found$log_evidence, max(log_z) + log(mean(exp(log_z - max(log_z)))))
})

test_that("a split kept for later searches goes to one split of each later search", {
  # Steps: search 0 keeps the children of candidate 5 of parent 0; search 0
  # recalls them (its own: no), search 1 twice (yes, then no), other
  # candidates and parents (no), search 2 (yes); keeping them again changes
  # nothing.
  script <- data.frame(search = c(0L, 0L, 1L, 1L, 1L, 1L, 2L, 2L, 3L),
                       remember = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE),
                       parent = c(0L, 0L, 0L, 0L, 0L, 1L, 0L, 0L, 0L),
                       index = c(5L, 5L, 5L, 5L, 4L, 5L, 5L, 5L, 5L))
  got <- probe()$probe_split_memo(script$search, script$remember, script$parent, script$index, 1e6)
  expect_identical(got$found, c(NA, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, NA, TRUE))
  expect_identical(got$same, c(NA, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, NA, TRUE))
  expect_true(got$bytes[1] > 0)
  expect_identical(unique(got$bytes), got$bytes[1])
  # Beyond its budget the memo keeps nothing, and recalls find nothing.
  tight <- probe()$probe_split_memo(c(0L, 1L), c(TRUE, FALSE), c(0L, 0L), c(5L, 5L),
                                    got$bytes[1] - 1)
  expect_identical(tight$found, c(NA, FALSE))
  expect_identical(tight$bytes, c(0, 0))
})
