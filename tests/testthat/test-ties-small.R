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

test_that("blocks of ties are placed as worked out by hand", {
  # Each case: the data (rows in order), the samples, and the rank of each
  # row in each variable. Within a sample, rows follow their values in v,
  # then w; the samples merge by their shares of a block, and where the
  # shares are equal the leading sample goes first.
  cases <- list(
    # Rows 1-5 tie at v = 2. Sample 1 (rows 1-3) in the order of w, rows 2,
    # 3, 1, holds the shares 1/6, 3/6, 5/6 of its part of the block;
    # sample 2, rows 4, 5, holds 1/4, 3/4. Merged: rows 2, 4, 3, 5, 1.
    ordered_by_the_other_variable = list(
      x = cbind(v = c(2, 2, 2, 2, 2, 3), w = c(5, 1, 4, 2, 3, 0)),
      group = c(0, 0, 0, 1, 1, 0),
      rank = cbind(v = c(5L, 1L, 3L, 2L, 4L, 6L), w = c(6L, 2L, 5L, 3L, 4L, 1L))),
    # Samples of 3 and 3; sorted, sample 1's v (1, 2, 2) comes after sample
    # 2's (1, 1, 1), so sample 2 leads. In the block at v = 1, sample 1's row 1
    # (share 1/2) and sample 2's row 3 (its second: 3/6) tie: row 3 first.
    equal_sizes_values_decide = list(
      x = cbind(v = c(1, 1, 1, 1, 2, 2), w = c(3, 1, 2, 4, 5, 6)),
      group = c(0, 1, 1, 1, 0, 0),
      rank = cbind(v = c(3L, 1L, 2L, 4L, 5L, 6L), w = c(3L, 1L, 2L, 4L, 5L, 6L))),
    # Both samples hold v = 1, 1, 2, so their rows decide: sorted, sample
    # 1's first row (1, 20) comes before any of sample 2's, so sample 1
    # leads everywhere, and at v = 2 its row (2, 10) goes before sample 2's
    # (2, 5), each holding the share 1/2.
    equal_values_rows_decide = list(
      x = cbind(v = c(1, 1, 2, 1, 1, 2), w = c(20, 40, 10, 30, 50, 5)),
      group = c(0, 0, 0, 1, 1, 1),
      rank = cbind(v = c(1L, 3L, 5L, 2L, 4L, 6L), w = c(3L, 5L, 2L, 4L, 6L, 1L)))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    expected <- (k$rank - 0.5) / nrow(k$x)
    m <- qv_mapping(k$x)
    expect_identical(qv_to_unit(m, k$x, group = k$group), expected, label = name)
    expect_identical(quorvel:::map_pooled(k$x, k$group)$positions, expected, label = name)
    expect_identical(plain_unit(k$x, k$group), expected, label = name)
    # The samples swapped, or the rows in another order: the same positions
    # for the same rows.
    expect_identical(qv_to_unit(m, k$x, group = 1 - k$group), expected, label = name)
    for (o in list(rev(seq_len(nrow(k$x))), c(4L, 1L, 6L, 2L, 5L, 3L))) {
      expect_identical(quorvel:::map_pooled(k$x[o, ], k$group[o])$positions, expected[o, ],
                       label = name)
    }
  }
  # The same rule for rows that are not the pooled sample: rows 1-5 of the
  # first case alone fill the block of v = 2 as the pooled rows do.
  k <- cases[[1]]
  expect_identical(qv_to_unit(qv_mapping(k$x), k$x[1:5, ], group = k$group[1:5]),
                   ((k$rank - 0.5) / 6)[1:5, ])
})

test_that("a fit on tied data is the same whatever the order of the rows, and swapping the samples swaps only the labels", {
  set.seed(12)
  paired <- c("n1", "left_n1", "unit_n1", "a1", "b1")
  other <- c("n2", "left_n2", "unit_n2", "a2", "b2")
  swapped <- function(cells) {
    cells[c(paired, other)] <- cells[c(other, paired)]
    cells$effect <- -cells$effect
    cells
  }
  sizes <- list(equal = c(40, 40), unequal = c(30, 50))
  for (name in names(sizes)) {
    n <- sizes[[name]]
    x <- cbind(a = rpois(n[1], 2), b = rpois(n[1], 1), c = rbinom(n[1], 3, 0.4))
    y <- cbind(a = rpois(n[2], 2.5), b = rpois(n[2], 1), c = rbinom(n[2], 3, 0.5))
    y[1:4, ] <- x[c(2, 5, 5, 9), ]                 # rows of sample 1 again in sample 2
    shuffle <- sample(sum(n))
    pooled <- rbind(x, y)[shuffle, ]
    group <- rep(0:1, n)[shuffle]
    fits <- lapply(list(two = list(x, y), rows = list(x[sample(n[1]), ], y[sample(n[2]), ]),
                        grouped = list(pooled, group = group), swapped = list(y, x)),
                   function(args) {
                     set.seed(3)
                     do.call(quorvel, c(args, permutations = 0))
                   })
    expect_identical(fits$two$analyses$axes$method, "exact")
    expect_gt(sum(duplicated(rbind(x, y))), 0L)
    # The exact sum moves its cuts off ties as it sums, so no cell splits
    # tied rows between its sides, and the placement of ties cannot show.
    expect_false(any(qv_cells(fits$two, "split")$cut_moved, na.rm = TRUE), label = name)
    for (f in fits[c("rows", "grouped", "swapped")]) {
      expect_identical(f$log_bf, fits$two$log_bf, label = name)
      expect_identical(f$prob_null, fits$two$prob_null, label = name)
      expect_identical(f$reported, fits$two$reported, label = name)
      expect_identical(qv_variables(f)$log_bf, qv_variables(fits$two)$log_bf, label = name)
    }
    expect_identical(qv_cells(fits$rows), qv_cells(fits$two), label = name)
    expect_identical(qv_cells(fits$grouped), qv_cells(fits$two), label = name)
    # Swapped, the same tree and counts; each cell's probability and its
    # effect, negated, agree up to the rounding of sums taken the other way
    # round.
    s <- swapped(qv_cells(fits$swapped))
    rounded <- c("prob_difference", "effect")
    kept <- setdiff(names(s), rounded)
    expect_identical(s[kept], qv_cells(fits$two)[kept], label = name)
    expect_equal(s[rounded], qv_cells(fits$two)[rounded], tolerance = 1e-12, label = name)
  }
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
  bounds <- quorvel:::unit_bounds(fit$cells, ncol(fit$positions))
  for (i in seq_len(nrow(cells))) {
    inside <- rep(TRUE, nrow(fit$data))
    node <- cells$node_id[i]
    for (k in seq_len(ncol(fit$positions))) {
      inside <- inside & fit$positions[, k] > bounds$lo[node, k] & fit$positions[, k] <= bounds$hi[node, k]
    }
    below <- inside & fit$positions[, cells$variable_id[i]] <= cells$cut_unit[i]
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

test_that("each relabelling re-places tied values by the observed data's rule, and only the tied variables change", {
  set.seed(6)
  for (sizes in list(c(40, 40), c(30, 50))) {
    data <- cbind(count = rpois(80, 2), level = rnorm(80), small = rbinom(80, 2, 0.5))
    # Rows of sample 2 that tie with rows of sample 1 in every tied column:
    # the untied column orders them.
    data[41:44, c("count", "small")] <- data[1:4, c("count", "small")]
    group <- rep(0:1, sizes)
    mapping <- qv_mapping(data)
    unit <- qv_to_unit(mapping, data, group = group)
    mapped <- quorvel:::map_pooled(data, group)
    tied <- quorvel:::tied_columns(quorvel:::positions_mapping(data, mapped$positions), data,
                                   mapped$ties)
    expect_identical(unname(tied$columns), c(1L, 3L))
    for (b in 1:5) {
      relabelled <- sample(group)
      moved <- quorvel:::relabel_unit(unit, tied, relabelled)
      # The tied columns hold their rows' keys from every column, so the
      # relabelled positions are those of the whole data mapped afresh.
      expect_identical(moved, quorvel:::map_pooled(data, relabelled)$positions)
      expect_identical(moved, qv_to_unit(mapping, data, group = relabelled))
      expect_identical(moved[, "level"], unit[, "level"])
    }
    expect_false(identical(moved[, "count"], unit[, "count"]))
  }
  level <- data[, "level", drop = FALSE]
  mapped <- quorvel:::map_pooled(level, group)
  expect_null(quorvel:::tied_columns(quorvel:::positions_mapping(level, mapped$positions), level,
                                     mapped$ties))
})
