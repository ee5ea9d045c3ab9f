shallow_prior <- function(...) engine_prior(max_depth = 3L, min_node = 10L, split_grid = 7L, ...)

test_that("the result has the documented names, types and invariants", {
  d <- unit_square_samples(120)
  set.seed(3)
  fit <- smc_call(d$x, d$group, shallow_prior(), engine_control(particles = 12L))
  expect_named(fit, c("tree", "prob_null", "weights", "particle_null", "particle_scores",
                      "trace", "log_evidence", "resamples", "proposals",
                      "peak_particle_payload_bytes", "particles"))
  expect_identical(names(attributes(fit)), "names")
  expect_type(fit$resamples, "integer")
  expect_type(fit$proposals, "integer")
  expect_type(fit$peak_particle_payload_bytes, "double")
  expect_length(fit$weights, 12)
  expect_equal(sum(fit$weights), 1, tolerance = 1e-12)
  expect_equal(fit$prob_null, min(1, sum(fit$weights * fit$particle_null)), tolerance = 1e-12)
  expect_identical(fit$particles, list())
  expect_named(fit$trace, c("step", "ess", "unique_trees", "root_ancestors", "resampled"))
  expect_identical(vapply(fit$trace, typeof, ""),
                   c(step = "integer", ess = "double", unique_trees = "integer",
                     root_ancestors = "integer", resampled = "integer"))
  expect_identical(fit$trace$step, seq_len(nrow(fit$trace)))
  expect_identical(sum(fit$trace$resampled), fit$resamples)
  expect_true(all(fit$tree$stop_reason %in% c("split", "min_node", "max_depth",
                                              "numerical precision")))
})

test_that("the same seed gives the same search, and the search uses R's generator", {
  d <- unit_square_samples(150)
  run <- function(seed) {
    set.seed(seed)
    smc_call(d$x, d$group, shallow_prior(), engine_control(particles = 15L, ess_threshold = 0.8))
  }
  expect_identical(run(11), run(11))
  expect_false(identical(run(11), run(12)))
  set.seed(11)
  smc_call(d$x, d$group, shallow_prior(), engine_control(particles = 15L))
  after <- runif(1)
  set.seed(11)
  expect_false(identical(runif(1), after))
})

test_that("the best tree's counts agree with counting the data in R", {
  inside <- function(x, tree, id) {
    keep <- rep(TRUE, nrow(x))
    while (tree$parent_id[id] > 0) {
      p <- tree$parent_id[id]
      v <- tree$variable_id[p]
      keep <- keep & if (tree$left[p] == id) x[, v] <= tree$cut_unit[p] else x[, v] > tree$cut_unit[p]
      id <- p
    }
    keep
  }
  # Up to 254 cuts per variable the splits read the grid slots that the
  # counting pass kept; with more they read the data. near_cuts() has values
  # closer to the cuts than the counting pass's floats can tell apart.
  cases <- list(list(data = unit_square_samples(300, seed = 5), grid = 7L, min_node = 10L),
                list(data = unit_square_samples(300, seed = 5), grid = 300L, min_node = 10L),
                list(data = near_cuts(), grid = 9L, min_node = 2L))
  for (case in cases) {
    d <- case$data
    set.seed(2)
    fit <- smc_call(d$x, d$group,
                    engine_prior(max_depth = 3L, min_node = case$min_node, split_grid = case$grid),
                    engine_control(particles = 10L))
    tree <- fit$tree
    expect_gt(nrow(tree), 1)
    for (id in tree$node_id) {
      rows <- inside(d$x, tree, id)
      expect_identical(c(tree$n1[id], tree$n2[id]),
                       c(sum(rows & d$group == 0), sum(rows & d$group == 1)))
    }
    split <- tree$stop_reason == "split"
    expect_identical(tree$n1[split], tree$n1[tree$left[split]] + tree$n1[tree$right[split]])
  }
})

test_that("a root that cannot be cut ends the search at once", {
  d <- unit_square_samples(30)
  set.seed(1)
  fit <- smc_call(d$x, d$group, engine_prior(min_node = 100L), engine_control(particles = 5L))
  expect_identical(nrow(fit$trace), 0L)
  expect_identical(names(fit$trace), c("step", "ess", "unique_trees", "root_ancestors", "resampled"))
  expect_identical(fit$log_evidence, 0)
  expect_identical(c(fit$proposals, fit$resamples), c(0L, 0L))
  expect_equal(fit$weights, rep(0.2, 5))
  expect_equal(fit$particle_scores, rep(0, 5), tolerance = 1e-12)
  expect_identical(fit$particle_null, rep(1, 5))
  expect_identical(fit$prob_null, 1)
  expect_identical(nrow(fit$tree), 1L)
  # The payload of the initial population: the root's tree, its node and the
  # set of its rows, here a bitmap of one word.
  sizes <- probe()$probe_sizes()
  expect_identical(fit$peak_particle_payload_bytes,
                   unname(sizes["tree"] + sizes["node"] + sizes["set"] + set_bytes(0:29)))
})

test_that("resampling follows the threshold and the tempering power", {
  d <- unit_square_samples(150)
  run <- function(...) {
    set.seed(4)
    control <- utils::modifyList(engine_control(particles = 10L), list(...))
    smc_call(d$x, d$group, shallow_prior(), control)
  }
  never <- run(ess_threshold = 0)
  expect_identical(never$resamples, 0L)
  expect_true(all(never$trace$root_ancestors == 10L))
  always <- run(ess_threshold = 2)
  expect_identical(always$resamples, nrow(always$trace))
  expect_equal(always$weights, rep(0.1, 10), tolerance = 1e-12)
  uniform <- run(ess_threshold = 2, resample_power = 0)
  expect_identical(uniform$resamples, nrow(uniform$trace))
  expect_equal(sum(uniform$weights), 1, tolerance = 1e-12)
  # Uniform systematic selection of N from N keeps every particle.
  expect_true(all(uniform$trace$root_ancestors == 10L))
  one <- run(particles = 1L, ess_threshold = 0.99)
  expect_true(all(one$trace$ess == 1))
  expect_identical(one$resamples, 0L)
  one_always <- run(particles = 1L, ess_threshold = 1.5)
  expect_identical(one_always$resamples, nrow(one_always$trace))
  expect_identical(one_always$weights, 1)
})

test_that("systematic selection and tempering match the worked example", {
  pr <- probe()
  w <- log(c(0.1, 0.2, 0.3, 0.4))
  expect_identical(pr$probe_select(w, 0.5), c(1L, 2L, 3L, 3L))
  ordinary <- pr$probe_resample(w, 1, 0.5)
  expect_identical(ordinary$selected, c(1L, 2L, 3L, 3L))
  expect_equal(exp(ordinary$log_weights), rep(0.25, 4), tolerance = 1e-12)
  flat <- pr$probe_resample(w, 0, 0.5)
  expect_identical(flat$selected, 0:3)
  expect_equal(exp(flat$log_weights), c(0.1, 0.2, 0.3, 0.4), tolerance = 1e-12)
  # When the running sum falls short of a target, selection stops at the end.
  expect_identical(pr$probe_select(log(c(0.3, 0.3)), 0.9), c(1L, 1L))
})

test_that("draws go to shared trees' particles in group order", {
  d <- unit_square_samples(80)
  prior <- shallow_prior(split_grid = 5L, eta = 0)
  set.seed(9)
  res <- probe()$probe_draw_order(d$x, d$group, prior)
  set.seed(9)
  u <- runif(4)
  expect_identical(res$groups, list(c(0L, 3L), c(1L, 2L)))
  chosen <- vapply(u, function(ui) which(res$proposal$cumulative >= ui)[1], 0L)
  candidates <- res$proposal$candidates
  # Draws: particle 0, 3, then 1, 2.
  expect_equal(res$cut[c(1, 4, 2, 3)], candidates$cut[chosen])
  expect_identical(res$variable[c(1, 4, 2, 3)], candidates$variable[chosen])
  same_draw <- chosen[1] == chosen[2]
  expect_identical(res$same_as[4] == 0L, same_draw)
  expect_true(res$same_as[2] != 0L)
  expect_true(res$sources_freed)
})

test_that("keep_particles returns every particle's node table", {
  d <- unit_square_samples(100)
  set.seed(6)
  fit <- smc_call(d$x, d$group, shallow_prior(), engine_control(particles = 6L, keep_particles = TRUE))
  expect_length(fit$particles, 6)
  expect_null(names(fit$particles))
  best <- which.max(fit$particle_scores)
  expect_identical(fit$particles[[best]], fit$tree)
})

test_that("memory is measured with shared row lists counted once", {
  d <- unit_square_samples(64)
  res <- probe()$probe_copy_split(d$x, d$group, engine_prior(min_node = 2L, split_grid = 3L), 0L)
  sizes <- probe()$probe_sizes()
  # The copy held exactly its three nodes, then grew by doubling for the split.
  expect_identical(res$copy_capacity, 6)
  expect_identical(res$original_capacity, 4)
  expect_identical(nrow(res$original$nodes), 3L)
  expect_identical(res$original$cursor, 1)
  expect_true(all(res$original$nodes$left[2:3] == -1L))
  expect_identical(res$copy$cursor, 2)
  expect_gt(res$payload_both, res$payload_original)
  # The copy adds its record, its nodes and the two new sets of rows (the
  # left child's set of the original is split in the copy, the right one
  # shared).
  new_sets <- sum(vapply(res$copy$members[4:5], set_bytes, 0))
  expect_identical(res$payload_both - res$payload_original,
                   unname(sizes["tree"] + 6 * sizes["node"] + 2 * sizes["set"] + new_sets))
})

test_that("a node's rows are held as a list or as a bitmap, whichever is smaller", {
  set.seed(3)
  cases <- list(
    list(rows = integer(0), bitmap = FALSE),
    list(rows = 0L, bitmap = FALSE),
    list(rows = 0:1, bitmap = FALSE),                   # 8 bytes either way: the list
    list(rows = 0:2, bitmap = TRUE),                    # one word against 12 bytes
    list(rows = c(63L, 64L), bitmap = FALSE),           # two words against 8 bytes
    list(rows = 60:70, bitmap = TRUE),                  # two words, straddling them
    list(rows = c(5L, 1000L), bitmap = FALSE),
    # Ten words from row 640 to 1279: 80 bytes, against 80 for 20 rows and 84 for 21.
    list(rows = c(640L, sort(sample(641:1278, 18)), 1279L), bitmap = FALSE),
    list(rows = c(640L, sort(sample(641:1278, 19)), 1279L), bitmap = TRUE),
    list(rows = sort(sample(0:1e6, 5e5)), bitmap = TRUE),
    list(rows = .Machine$integer.max - 2:0, bitmap = TRUE)
  )
  sizes <- probe()$probe_sizes()
  for (case in cases) {
    set <- probe()$probe_row_set(case$rows)
    expect_identical(set$rows, case$rows)
    expect_identical(set$count, as.double(length(case$rows)))
    expect_identical(set$bitmap, case$bitmap)
    expect_identical(set$bytes, unname(sizes["set"]) + set_bytes(case$rows))
  }
})

test_that("bad search arguments get clear errors", {
  d <- unit_square_samples(40)
  expect_error(smc_call(d$x, d$group, engine_prior(), engine_control(particles = 0L)),
               "Invalid control particles: it must be 1 or more.", fixed = TRUE)
  expect_error(smc_call(d$x, d$group[-1]), "Invalid group: it needs one entry per row of x.",
               fixed = TRUE)
  expect_error(smc_call(d$x, d$group, engine_prior(split_grid = 0L)),
               "No candidate cuts", fixed = TRUE)
  expect_error(smc_call(d$x[, 0, drop = FALSE], d$group), "No candidate cuts", fixed = TRUE)
  expect_error(smc_call(d$x, d$group, engine_prior(max_depth = -2L)),
               "Invalid prior max_depth: it must be 0 or more.", fixed = TRUE)
  expect_error(smc_call(d$x, d$group, engine_prior(), engine_control()[-3]),
               "Index out of bounds: [index='resample_power'].", fixed = TRUE)
  expect_error(smc_call(as.data.frame(d$x), d$group),
               "Not compatible with requested type: [type=list; target=double].", fixed = TRUE)
  set.seed(1)
  as_int <- smc_call(matrix(0L, 20, 1), rep(0:1, 10), engine_prior(min_node = 100L))
  expect_identical(as_int$prob_null, 1)
})

test_that("NaN in the data ends the search with an error, and the generator state is kept", {
  d <- unit_square_samples(60)
  d$x[1:30, 1] <- NaN
  set.seed(8)
  before <- .Random.seed
  expect_error(smc_call(d$x, d$group, engine_prior(min_node = 2L, split_grid = 3L)),
               "Internal split count mismatch.", fixed = TRUE)
  # Draws made before the failure advanced the stored state.
  expect_false(identical(.Random.seed, before))
})

test_that("a resampling that fails draws nothing, leaving the generator after the step's cuts", {
  d <- unit_square_samples(100)
  prior <- engine_prior(max_depth = 1L, min_node = 10L, split_grid = 7L)
  # The one step draws a cut per particle. With ess_threshold 0 the search
  # ends there; with 2 it resamples, and an infinite or NaN tempering power
  # makes the tempered weights non-finite (with one particle Inf times its
  # log weight of 0 is NaN).
  cases <- expand.grid(power = c(Inf, NaN), particles = c(1L, 7L))
  for (i in seq_len(nrow(cases))) {
    n <- cases$particles[i]
    set.seed(5)
    smc_call(d$x, d$group, prior, engine_control(particles = n, ess_threshold = 0))
    stopped <- .Random.seed
    set.seed(5)
    stats::runif(n)
    expect_identical(stopped, .Random.seed)
    set.seed(5)
    expect_error(smc_call(d$x, d$group, prior,
                          engine_control(particles = n, ess_threshold = 2,
                                         resample_power = cases$power[i])),
                 "Non-finite particle or proposal weights.", fixed = TRUE)
    expect_identical(.Random.seed, stopped)
  }
})

test_that("an NA group entry counts as sample 2", {
  d <- unit_square_samples(40)
  group <- d$group
  group[group == 1L] <- NA
  set.seed(1)
  a <- smc_call(d$x, group, shallow_prior())
  set.seed(1)
  b <- smc_call(d$x, d$group, shallow_prior())
  expect_identical(a, b)
})

test_that("a user interrupt ends a long search as an R interrupt", {
  skip_if_not_installed("processx")
  code <- paste(
    "library(quorvel); set.seed(1)",
    "x <- matrix(runif(4e5), ncol = 4); g <- rep(0:1, length.out = nrow(x))",
    "cat('started\\n')",
    "res <- tryCatch({",
    "  qv_search(x, g, qv_prior(max_depth = 30, min_node = 2),",
    "            qv_control(particles = 300)); 'finished' },",
    "  interrupt = function(e) 'interrupted')",
    "cat(res, '\\n')", sep = "\n")
  expect_interrupted(code)
})
