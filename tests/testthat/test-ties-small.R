# Tied data, cuts among ties, small samples and data that allow no cut.

test_that("the tie order uses no random draw and interleaves the samples by their shares", {
  v <- c(rep(2, 9), 1, 3)
  g <- c(rep(0, 3), rep(1, 6), 0, 1)
  m <- qv_mapping(cbind(v = v))
  set.seed(1)
  before <- .Random.seed
  u <- qv_to_unit(m, cbind(v = v), group = g)[, 1]
  expect_identical(.Random.seed, before)
  block <- u[v == 2]
  expect_equal(sort(block), (2:10 - 0.5) / 11)         # the block's own ranks
  # Any cut inside the block leaves each sample's share of it on the left
  # within one observation of the other's.
  for (cut in (2:10) / 11) {
    left <- c(mean(block[g[v == 2] == 0] <= cut), mean(block[g[v == 2] == 1] <= cut))
    expect_lte(abs(left[1] - left[2]), 1 / 3 + 1e-12)
  }
  # Other labels give their own order, the same positions.
  g2 <- rev(g)
  u2 <- qv_to_unit(m, cbind(v = v), group = g2)[, 1]
  expect_equal(sort(u2), sort(u))
  expect_false(identical(u2, u))
})

test_that("a block of ties is placed as worked out by hand", {
  # Rows 1 to 5 tie at 2 below row 6's 3. Scrambled row numbers,
  # i * 2654435761 mod 2^32: 2654435761, 1013904226, 3668339987, 2027808452,
  # 387276917. Sample 1 (rows 1-3) in scrambled order 2, 1, 3 holds the
  # shares 1/6, 3/6, 5/6 of its part of the block; sample 2 (rows 4-5) in
  # order 5, 4 holds 1/4, 3/4. Merged by share: rows 2, 5, 1, 4, 3.
  x <- cbind(v = c(2, 2, 2, 2, 2, 3))
  group <- c(0, 0, 0, 1, 1, 0)
  rank <- c(3L, 1L, 5L, 4L, 2L, 6L)
  expected <- cbind(v = (rank - 0.5) / 6)
  expect_identical(qv_to_unit(qv_mapping(x), x, group = group), expected)
  expect_identical(quorvel:::map_pooled(x, group)$unit, expected)
  # The same rule for rows that are not the pooled sample: rows 1-5 alone.
  expect_identical(quorvel:::interleaved_order(x[1:5, 1], group[1:5])$order, rank[1:5])
})

test_that("null data of discrete variables are not found different, whatever the seed", {
  makers <- list(poisson = function() rpois(400, 1),
                 binomial = function() rbinom(400, 3, 0.4),
                 rounded = function() round(rnorm(400), 1))
  for (name in names(makers)) {
    for (r in 1:3) {
      set.seed(r)
      x <- matrix(makers[[name]](), 200)
      y <- matrix(makers[[name]](), 200)
      set.seed(r)                                    # the data's own seed again
      fit <- quorvel(x, y, control = quick)
      expect_gt(fit$prob_null, 0.05, label = sprintf("%s data set %d", name, r))
    }
  }
})

test_that("counts and shares of a cut are those of the rows on each side, and the print states the cut", {
  set.seed(1)
  fit <- quorvel(. ~ am, data = mtcars, control = quick)
  cells <- qv_cells(fit, "split")
  bounds <- quorvel:::unit_bounds(fit$cells, ncol(fit$unit))
  for (i in seq_len(nrow(cells))) {
    inside <- rep(TRUE, nrow(fit$data))
    node <- cells$node_id[i]
    for (k in seq_len(ncol(fit$unit))) {
      inside <- inside & fit$unit[, k] > bounds$lo[node, k] & fit$unit[, k] <= bounds$hi[node, k]
    }
    below <- inside & fit$unit[, cells$variable_id[i]] <= cells$cut_unit[i]
    expect_identical(c(sum(inside & fit$group == 0), sum(inside & fit$group == 1)),
                     c(cells$n1[i], cells$n2[i]))
    expect_identical(c(sum(below & fit$group == 0), sum(below & fit$group == 1)),
                     c(cells$left_n1[i], cells$left_n2[i]))
  }
  regions <- qv_regions(fit, min_prob = 0)
  at <- match(regions$node_id, cells$node_id)
  expect_identical(regions$share1_left, cells$left_n1[at] / cells$n1[at])
  out <- capture.output(summary(fit, n = nrow(regions)))
  for (i in seq_len(nrow(regions))) {
    text <- sprintf(" %s <= %s ", regions$variable[i], format(regions$cut[i], digits = 15))
    expect_true(any(grepl(text, out, fixed = TRUE)), info = text)
  }
  # Rescoring the cells gives their own tree's posteriors, on these counts.
  expect_equal(qv_rescore(fit)$cells[c("a1", "b1", "a2", "b2")],
               fit$cells[c("a1", "b1", "a2", "b2")])
})

test_that("a clear difference between nine and nine observations is found", {
  set.seed(3)
  fit <- quorvel(matrix(rnorm(18), 9), matrix(rnorm(18, 5), 9))
  expect_lt(fit$prob_null, 0.05)
  expect_identical(fit$prior$min_node, quorvel:::default_min_node(18))
  expect_lte(quorvel:::default_min_node(18), 9L)
})

test_that("data that allow no cut give a warning, and print, summary and plots still work", {
  set.seed(4)
  x <- matrix(rnorm(10), 5)
  y <- matrix(rnorm(10, 3), 5)
  expect_warning(fit <- quorvel(x, y, prior = qv_prior(min_node = 50), control = quick),
                 "the data allow no cut (the pooled sample has 10 observations and a cell needs `min_node` = 50 to be cut)",
                 fixed = TRUE)
  expect_warning(quorvel(x, y, prior = qv_prior(max_depth = 0), control = quick),
                 "`max_depth` is 0", fixed = TRUE)
  expect_output(print(fit), "No cut was possible", fixed = TRUE)
  out <- capture.output(summary(fit))
  expect_true(any(grepl("The reported tree has no cut.", out, fixed = TRUE)))
  expect_false(any(grepl("top 0", out, fixed = TRUE)))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, type = "diagnostics"))
})

test_that("the permutation p-value reports its Monte Carlo standard error", {
  set.seed(5)
  fit <- quorvel(matrix(rnorm(60), 30), matrix(rnorm(60, 2), 30), permutations = 9,
                 control = quick)
  expect_equal(fit$p_value_se, sqrt(fit$p_value * (1 - fit$p_value) / 9))
})

test_that("each relabelling re-places tied values, and only the tied variables change", {
  set.seed(6)
  data <- cbind(count = rpois(80, 2), level = rnorm(80))
  group <- rep(0:1, each = 40)
  mapping <- qv_mapping(data)
  unit <- qv_to_unit(mapping, data, group = group)
  mapped <- quorvel:::map_pooled(data, group)
  tied <- quorvel:::tied_columns(quorvel:::positions_mapping(data, mapped$unit), data,
                                 mapped$ties)
  expect_identical(unname(tied$columns), 1L)
  relabelled <- sample(group)
  moved <- quorvel:::relabel_unit(unit, tied, relabelled)
  expect_equal(moved, qv_to_unit(mapping, data, group = relabelled))
  expect_identical(moved[, "level"], unit[, "level"])
  expect_false(identical(moved[, "count"], unit[, "count"]))
  level <- data[, "level", drop = FALSE]
  mapped <- quorvel:::map_pooled(level, group)
  expect_null(quorvel:::tied_columns(quorvel:::positions_mapping(level, mapped$unit), level,
                                     mapped$ties))
})
