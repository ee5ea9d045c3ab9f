# The exact sum over trees against every complete tree enumerated by the R
# replay of the search and scored by the fixed-tree routine.

# Log evidences and probabilities agree to rounding, however close to 0.
expect_close <- function(object, expected, label, within = 1e-12) {
  expect_lt(max(abs(object - expected)), within, label = label)
}

# Values on the grid cuts of the root and of its children on both
# variables (split_grid 3): ties go left of a cut, as in the search's count.
on_cuts <- function() {
  ties <- c(0.125, 0.25, 0.375, 0.4375, 0.5, 0.625, 0.75, 0.8125)
  set.seed(6)
  x <- cbind(c(ties, stats::runif(16)), c(rev(ties), stats::runif(16)))
  list(x = x, group = rep(0:1, length.out = nrow(x)))
}

# One variable whose rows crowd at 0, so that a chain of cuts at the middle
# (split_grid 1) reaches a cell too narrow to cut long before max_depth.
near_zero <- function() {
  list(x = matrix(c(rep(1e-300, 6), 0.3, 0.7, 0.9)), group = c(0L, 1L, 0L, 1L, 0L, 1L, 0L, 1L, 1L))
}

exact_cases <- function() {
  two <- unit_square_samples(30, seed = 2)
  one <- list(x = two$x[, 1, drop = FALSE], group = two$group)
  ties <- on_cuts()
  list(
    two_variables = list(two, engine_prior(max_depth = 2L, min_node = 4L, split_grid = 3L,
                                           precision = 1, eta = 0.05)),
    midpoint_spike = list(two, engine_prior(max_depth = 3L, min_node = 12L, split_grid = 3L,
                                            midpoint_spike = TRUE, eta = 0.3)),
    # Cells of exactly 9 rows are cut and cells of 8 are not.
    min_node = list(one, engine_prior(max_depth = 3L, min_node = 9L, split_grid = 3L,
                                      gamma = 0.6, beta = 1.5, prune = 0.05, precision = 5)),
    even_grid = list(one, engine_prior(max_depth = 3L, min_node = 8L, split_grid = 4L, eta = 0)),
    ties_on_cuts = list(ties, engine_prior(max_depth = 2L, min_node = 6L, split_grid = 3L)),
    # Every cell is cut, those without rows too: no row lies below 1/3.
    empty_cells = list(list(x = 0.5 + one$x / 2, group = one$group),
                       engine_prior(max_depth = 2L, min_node = 0L, split_grid = 2L)),
    too_narrow = list(near_zero(), engine_prior(max_depth = 60L, min_node = 3L, split_grid = 1L)),
    # A cell of fewer rows than twice the grid's slots has its children
    # counted on their rows rather than from its joint counts.
    few_rows = list(list(x = one$x[1:15, , drop = FALSE], group = one$group[1:15]),
                    engine_prior(max_depth = 2L, min_node = 2L, split_grid = 9L)),
    # Beyond the log-gamma tables' precision the model's own emission scores.
    large_precision = list(one, engine_prior(max_depth = 2L, min_node = 4L, split_grid = 3L,
                                             precision = 1e7))
  )
}

test_that("the exact sum is the sum over every complete tree", {
  for (name in names(exact_cases())) {
    case <- exact_cases()[[name]]
    d <- case[[1]]
    prior <- case[[2]]
    ref <- ref_exact(d$x, d$group, prior)
    ex <- exact_call(d$x, d$group, prior)
    expect_close(ex$log_evidence, ref$log_evidence, name)
    expect_close(ex$prob_null, ref$prob_null, name)
    expect_close(ex$prior_null, ref$prior_null, name)
    # The evidence under the null: the null's share of the sum over its prior.
    expect_close(ex$log_evidence_null,
                 ref$log_evidence + log(ref$prob_null) - log(ref$prior_null), name)
    expect_identical(ex$cells, as.double(length(ref$cells)), label = name)
    expect_lte(ex$cells, quorvel:::exact_cells_bound(ncol(d$x), prior), label = name)

    rc <- ref_reported_cuts(ref, d$x, d$group, prior)
    split <- ex$tree$left > 0
    expect_identical(ex$tree$variable_id[split], rc$variable_id, label = name)
    expect_identical(ex$tree$cut_unit[split], rc$cut_unit, label = name)
    expect_identical(ex$tree$n1, rc$n1, label = name)
    expect_identical(ex$tree$n2, rc$n2, label = name)
    expect_close(ex$prob_cell[split], vapply(ref$cells[rc$keys], `[[`, 0, "prob"), name)
    expect_close(ex$prob_cell_differ[split], vapply(ref$cells[rc$keys], `[[`, 0, "differ"), name)
    expect_true(all(is.na(ex$prob_cell[!split])) && all(is.na(ex$prob_cell_differ[!split])),
                label = name)
  }
})

test_that("the probability of a difference within a region or on a variable is the sum over every tree", {
  for (name in names(exact_cases())) {
    case <- exact_cases()[[name]]
    d <- case[[1]]
    prior <- case[[2]]
    k <- ncol(d$x)
    plain <- exact_call(d$x, d$group, prior)
    b <- quorvel:::unit_bounds(plain$tree, k)
    # Every cell of the reported tree, the whole cube, a box across cells
    # and a box apart from every row.
    regions <- rbind(cbind(b$lo, b$hi), c(rep(0, k), rep(1, k)), c(rep(0.2, k), rep(0.7, k)),
                     c(rep(1, k), rep(1, k)))
    ex <- exact_call(d$x, d$group, prior, regions = regions, by_variable = TRUE)
    ref <- ref_forbidden(d$x, d$group, prior, regions)
    expect_close(ex$prob_region, ref$region, name)
    expect_close(ex$prob_variable, ref$variable, name)
    # A difference within the whole cube is a difference anywhere.
    expect_close(ex$prob_region[nrow(b$lo) + 1L], 1 - ex$prob_null, name)
    # Asking for them leaves every other answer as it was.
    same <- setdiff(names(plain), c("prob_region", "prob_variable"))
    expect_identical(ex[same], plain[same], label = name)
    expect_identical(plain$prob_region, numeric(0), label = name)
  }
})

# Data with tied values mapped as a fit maps them, and their spans.
tied_cases <- function() {
  set.seed(8)
  few <- cbind(sample(1:4, 22, TRUE), round(stats::runif(22), 1))
  one <- matrix(c(rep(1, 7), rep(2, 9), 3, 4, rep(5, 6)))
  mapped <- function(x, group) {
    unit <- quorvel:::map_pooled(x, group, spans = TRUE)$positions
    list(x = unit, group = group, spans = quorvel:::tie_spans(unit))
  }
  list(
    two_variables = list(mapped(few, rep(0:1, 11)),
                         engine_prior(max_depth = 2L, min_node = 4L, split_grid = 3L, eta = 0.05)),
    midpoint_spike = list(mapped(few, rep(0:1, 11)),
                          engine_prior(max_depth = 3L, min_node = 8L, split_grid = 3L,
                                       midpoint_spike = TRUE, eta = 0.3)),
    # A block at the top of the line, one at its bottom, and cells that hold
    # one value only.
    one_variable = list(mapped(one, rep(0:1, 12)),
                        engine_prior(max_depth = 3L, min_node = 2L, split_grid = 4L, precision = 3))
  )
}

test_that("a cut among tied values goes to the nearer edge of their block, as in the sum over every tree", {
  for (name in names(tied_cases())) {
    case <- tied_cases()[[name]]
    d <- case[[1]]
    prior <- case[[2]]
    expect_false(is.null(d$spans), label = name)
    ref <- ref_exact(d$x, d$group, prior, d$spans)
    ex <- exact_tied_call(d$x, d$group, prior, d$spans)
    expect_close(ex$log_evidence, ref$log_evidence, name)
    expect_close(ex$prob_null, ref$prob_null, name)
    expect_close(ex$prior_null, ref$prior_null, name)
    expect_identical(ex$cells, as.double(length(ref$cells)), label = name)
    rc <- ref_reported_cuts(ref, d$x, d$group, prior, d$spans)
    split <- ex$tree$left > 0
    expect_identical(ex$tree$cut_unit[split], rc$cut_unit, label = name)
    expect_identical(ex$tree$n1, rc$n1, label = name)
    # Every cut lies between two distinct values, or above the largest.
    for (j in unique(ex$tree$variable_id[split])) {
      cuts <- ex$tree$cut_unit[split & ex$tree$variable_id == j]
      held <- d$spans[d$spans[, 1] == j, , drop = FALSE]
      expect_false(any(outer(cuts, held[, 2], ">=") & outer(cuts, held[, 3], "<")), label = name)
    }
    b <- quorvel:::unit_bounds(ex$tree, ncol(d$x))
    regions <- rbind(cbind(b$lo, b$hi), c(rep(0.2, ncol(d$x)), rep(0.7, ncol(d$x))))
    within <- exact_tied_call(d$x, d$group, prior, d$spans, regions = regions, by_variable = TRUE)
    forbidden <- ref_forbidden(d$x, d$group, prior, regions, d$spans)
    expect_close(within$prob_region, forbidden$region, name)
    expect_close(within$prob_variable, forbidden$variable, name)
  }
  # The ties change the sum: without their spans it cuts among them.
  d <- tied_cases()$two_variables[[1]]
  prior <- tied_cases()$two_variables[[2]]
  expect_false(identical(exact_tied_call(d$x, d$group, prior, d$spans)$log_evidence,
                         exact_call(d$x, d$group, prior)$log_evidence))
})

test_that("the cases reach the edges they are named for", {
  cases <- exact_cases()
  boundary <- ref_exact(cases$min_node[[1]]$x, cases$min_node[[1]]$group, cases$min_node[[2]])
  expect_true(9 %in% boundary$cut_sizes)
  expect_true(8 %in% boundary$small_leaf_sizes)
  expect_true(0 %in% ref_exact(cases$empty_cells[[1]]$x, cases$empty_cells[[1]]$group,
                               cases$empty_cells[[2]])$cut_sizes)
  narrow <- exact_call(cases$too_narrow[[1]]$x, cases$too_narrow[[1]]$group,
                       cases$too_narrow[[2]])
  stopped <- narrow$tree$stop_reason == "numerical precision"
  expect_identical(sum(stopped), 1L)
  expect_lt(narrow$tree$depth[stopped], 60L)
  ties <- cases$ties_on_cuts[[1]]$x
  expect_true(all(c(0.25, 0.5, 0.75) %in% ties[, 1]))
})

test_that("the reported tree is a node table the fixed-tree routine scores alike", {
  d <- unit_square_samples(30, seed = 2)
  prior <- exact_cases()$two_variables[[2]]
  ex <- exact_call(d$x, d$group, prior)
  expect_named(ex, c("log_evidence", "log_evidence_null", "prob_null", "prior_null", "cells",
                     "tree", "prob_cell", "prob_cell_differ", "prob_region", "prob_variable"))
  expect_identical(names(ex$tree), names(fixed_call(matrix(0L, 1, 2), matrix(1L, 1, 2), 0.5, 0L,
                                                   prior)$tree))
  fixed <- fixed_call(cbind(ex$tree$left, ex$tree$right), cbind(ex$tree$n1, ex$tree$n2),
                      ifelse(is.na(ex$tree$fraction), 0.5, ex$tree$fraction), ex$tree$depth, prior)
  expect_equal(fixed$tree$prob_difference, ex$tree$prob_difference, tolerance = 1e-12)
  expect_equal(fixed$tree$effect, ex$tree$effect, tolerance = 1e-12)
})

test_that("the sum leaves R's random numbers alone", {
  d <- unit_square_samples(30, seed = 2)
  prior <- exact_cases()$two_variables[[2]]
  seed <- get(".Random.seed", globalenv())
  on.exit(assign(".Random.seed", seed, globalenv()))
  rm(".Random.seed", envir = globalenv())
  exact_call(d$x, d$group, prior)
  expect_false(exists(".Random.seed", globalenv(), inherits = FALSE))
  set.seed(9)
  exact_call(d$x, d$group, prior)
  after <- runif(1)
  set.seed(9)
  expect_identical(runif(1), after)
})

test_that("data that allow no cut have one tree, a leaf", {
  d <- unit_square_samples(30, seed = 2)
  for (prior in list(engine_prior(max_depth = 0L), engine_prior(min_node = 31L))) {
    ex <- exact_call(d$x, d$group, prior)
    leaf <- fixed_call(matrix(0L, 1, 2), matrix(c(15L, 15L), 1, 2), 0.5, 0L, prior)
    expect_identical(ex$log_evidence, leaf$log_evidence)
    expect_identical(c(ex$prob_null, ex$prior_null, ex$cells), c(1, 1, 0))
    expect_identical(ex$tree$stop_reason, leaf$tree$stop_reason)
  }
})

test_that("the bound on cells is reached when every cell has rows enough", {
  # Every cell of 30 rows in 2 variables to depth 2 on a grid of 3 is cut.
  d <- unit_square_samples(30, seed = 2)
  prior <- exact_cases()$two_variables[[2]]
  expect_identical(quorvel:::exact_cells_bound(2, prior), 13)
  expect_identical(exact_call(d$x, d$group, prior)$cells, 13)
  expect_identical(quorvel:::exact_cells_bound(5, qv_prior()), 1 + 5 * 30 + 15 * 30^2)
  expect_identical(quorvel:::exact_cells_bound(2, qv_prior(max_depth = 0)), 0)
})

test_that("the sum stops with an error beyond its cell budget", {
  d <- unit_square_samples(30, seed = 2)
  prior <- exact_cases()$two_variables[[2]]
  expect_error(exact_call(d$x, d$group, prior, cells = 12),
               "Exact sum: the trees have more than 12 cells to score.", fixed = TRUE)
  expect_identical(exact_call(d$x, d$group, prior, cells = 13)$cells, 13)
})

test_that("the internal door checks its arguments and gives the Bayes factor", {
  d <- unit_square_samples(30, seed = 2)
  prior <- qv_prior(max_depth = 2, min_node = 4, split_grid = 3, precision = 1, eta = 0.05)
  ex <- quorvel:::qv_exact(d$x, d$group, prior)
  ref <- ref_exact(d$x, d$group, unclass(prior))
  odds <- function(p) log(p) - log1p(-p)
  expect_equal(ex$log_bf, odds(ref$prior_null) - odds(ref$prob_null), tolerance = 1e-10)
  expect_error(quorvel:::qv_exact(d$x * 2, d$group), "`x` must be on the unit scale")
  expect_error(quorvel:::qv_exact(d$x, d$group, cells = 0), "`cells` must be in [1, Inf]",
               fixed = TRUE)
})
