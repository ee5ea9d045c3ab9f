# What a fit keeps of each analysis, and the cheaper ways of making the
# mapping, the tied columns and the component scores: each gives, bit for
# bit, what the plain formulas give, on continuous and tied data.

lean_cases <- function() {
  set.seed(21)
  n <- 120
  continuous <- cbind(a = rnorm(n), b = rexp(n), c = rnorm(n, 5))
  tied <- cbind(a = round(rnorm(n)), b = rpois(n, 2), c = rnorm(n))
  group <- rep(0:1, c(50, n - 50))
  list(continuous = list(x = continuous, group = group),
       tied = list(x = tied, group = group))
}

# The standardised data and scores as sweep() and one matrix product give them.
plain_scores <- function(directions, x) {
  z <- sweep(sweep(x, 2L, directions$center), 2L, directions$scale, "/")
  s <- z %*% directions$loadings
  colnames(s) <- colnames(directions$loadings)
  s
}

fit_reported <- function(data, g, control) {
  set.seed(7)
  quorvel(data, group = g, control = control, permutations = 0)$reported
}

test_that("the mapping rebuilt from the positions is the sorted data, held or column by column", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    expect_identical(mapped$positions, qv_to_unit(qv_mapping(d$x), d$x, group = d$group),
                     label = case)
    expect_identical(mapped$positions, plain_unit(d$x, d$group), label = case)
    # The positions give the ranks back, bit for bit.
    for (j in seq_len(ncol(d$x))) {
      expect_identical(quorvel:::column_ranks(mapped$positions, j),
                       rank(mapped$positions[, j], ties.method = "first"), label = case)
    }
    # The ties seen while mapping are those of the sorted values.
    expect_identical(mapped$ties, unname(vapply(seq_len(ncol(d$x)), function(j) {
      anyDuplicated(d$x[, j]) > 0L
    }, TRUE)), label = case)
    # All the sorted values at once, or a column at a time when asked; a
    # positions_mapping() that holds the mapping hands out its values.
    full <- quorvel:::pooled_mapping(d$x, mapped$positions)
    expect_identical(full, qv_mapping(d$x), label = case)
    lazy <- quorvel:::positions_mapping(d$x, mapped$positions)
    held <- quorvel:::positions_mapping(d$x, mapped$positions, mapping = full)
    for (j in seq_len(ncol(d$x))) {
      expect_identical(quorvel:::column_sorted(lazy, j), sort(d$x[, j]), label = case)
      expect_identical(quorvel:::column_sorted(held, j), full$sorted[[j]], label = case)
    }
  }
})

test_that("tied columns from the ties seen while mapping match those found in the sorted values", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    full <- qv_mapping(d$x)
    found <- unname(vapply(full$sorted, is.unsorted, NA, strictly = TRUE))
    lazy <- quorvel:::positions_mapping(d$x, mapped$positions)
    held <- quorvel:::positions_mapping(d$x, mapped$positions, mapping = full)
    from_lazy <- quorvel:::tied_columns(lazy, d$x, mapped$ties)
    from_held <- quorvel:::tied_columns(held, d$x, found)
    expect_identical(from_held, from_lazy, label = case)
    if (case == "continuous") {
      expect_null(from_lazy)
    } else {
      expect_identical(unname(from_lazy$columns), 1:2)
      expect_identical(from_lazy$mapping$sorted, full$sorted[1:2])
      expect_identical(from_lazy$data, d$x[, 1:2])
    }
  }
})

test_that("cells from sorted values made column by column are those of the held mapping", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    set.seed(3)
    search <- qv_search(mapped$positions, d$group, control = qv_control(particles = 20))
    expect_gt(nrow(search$tree), 1L)
    held <- quorvel:::unit_cells(search$tree, quorvel:::positions_mapping(
      d$x, mapped$positions, mapping = qv_mapping(d$x)))
    lazy <- quorvel:::unit_cells(search$tree, quorvel:::positions_mapping(d$x, mapped$positions))
    expect_identical(lazy, held, label = case)
  }
})

test_that("work done a block of rows at a time matches the plain formulas across the blocks' edges", {
  # Just over two blocks of rows; ties straddle the edge of the first block
  # and fall inside the second, in one column, and the other has none.
  edge <- quorvel:::block_rows
  n <- 2L * edge + 5L
  set.seed(9)
  v <- as.numeric(seq_len(n))
  v[c(edge + 1L, edge + 2L)] <- edge
  v[edge + 100:110] <- edge + 100
  shuffle <- sample(n)
  x <- cbind(tied = v[shuffle], plain = rev(shuffle) + 0.5)
  group <- rep(0:1, c(edge, n - edge))
  mapped <- quorvel:::map_pooled(x, group)
  expect_identical(mapped$ties, c(TRUE, FALSE))
  # The fill order of a variable, ties and all, from one ordering of all its
  # rows by value, sample and row key, and a second by value, share and
  # sample (see helper-ties.R).
  expect_identical(mapped$positions, plain_unit(x, group))
  expect_identical(quorvel:::pooled_mapping(x, mapped$positions), qv_mapping(x))
  expect_identical(quorvel:::tied_positions(x[, "tied"], order(x[, "tied"])),
                   c(edge + 0:2, edge + 100:110))
  # An interval's counts on every row, a block at a time, are the plain ones.
  bounds <- c(edge - 0.5, edge + 100)
  inside <- x[, "tied"] > bounds[1] & x[, "tied"] <= bounds[2]
  expect_equal(quorvel:::column_interval_counts(x, 1L, bounds, group),
               c(sum(inside & group == 0L), sum(inside & group == 1L)))
  # A column constant but for its last row, and one constant throughout.
  expect_error(quorvel:::check_not_constant(cbind(a = c(rep(1, n - 1L), 2), b = 3), "`x`"),
               "constant over the pooled sample: `b`$")
})

test_that("the directions and the scores, made a column and a block at a time, are the plain formulas'", {
  for (case in names(lean_cases())) {
    x <- lean_cases()[[case]]$x
    dirs <- quorvel:::pooled_components(x)
    center <- colMeans(x)
    scale <- sqrt(colSums(sweep(x, 2L, center)^2) / (nrow(x) - 1))
    expect_identical(dirs$center, center, label = case)
    expect_identical(dirs$scale, scale, label = case)
    z <- sweep(sweep(x, 2L, center), 2L, scale, "/")
    e <- eigen(crossprod(z) / (nrow(z) - 1), symmetric = TRUE)
    expect_identical(dirs$sdev, sqrt(e$values), label = case)
    plain <- plain_scores(dirs, x)
    expect_identical(quorvel:::component_scores(dirs, x), plain, label = case)
    # Blocks of 7 rows, the last one short: each row's score is its own
    # product with the loadings.
    expect_identical(quorvel:::component_scores(dirs, x, block = 7L), plain, label = case)
    named <- x
    rownames(named) <- paste0("r", seq_len(nrow(x)))
    expect_identical(quorvel:::component_scores(dirs, named, block = 50L),
                     plain_scores(dirs, named), label = case)
  }
})

test_that("a fit keeps the light parts of both analyses and the heavy ones of the reported one only", {
  light <- c("method", "prob_null", "log_bf", "prior_null", "log_evidence", "mc_se", "weight",
             "cells", "tree_null", "importance", "engine")
  # Two variables sharing one factor, sample 2 moved across it: the
  # components are reported. Independent variables, one shifted: the axes.
  set.seed(4)
  z <- rnorm(300)
  across <- cbind(a = z + rnorm(300, sd = 0.1), b = z + rnorm(300, sd = 0.1))
  g <- rep(0:1, each = 150)
  across[g == 1, "a"] <- across[g == 1, "a"] + 0.1
  across[g == 1, "b"] <- across[g == 1, "b"] - 0.1
  along <- cbind(a = rnorm(300) + 0.8 * g, b = round(rnorm(300), 1))
  quick <- qv_control(particles = 20)
  for (data in list(across, along)) {
    set.seed(7)
    fit <- quorvel(data, group = g, control = quick, permutations = 2)
    other <- setdiff(names(fit$analyses), fit$reported)
    expect_named(fit$analyses, c("axes", "components", "each_variable", "location"))
    for (a in c("axes", "components")) expect_named(fit$analyses[[a]], light)
    expect_named(fit$analyses$each_variable, c(light, "variable", "each"))
    # The shift in location has no tree: no engine, no cells.
    expect_named(fit$analyses$location, c(setdiff(light, "engine"), "shifts", "each", "joint"))
    expect_null(fit$analyses$location$cells)
    expect_identical(fit$cells, fit$analyses[[fit$reported]]$cells)
    expect_identical(fit$engine, fit$analyses[[fit$reported]]$engine)
    # The heavy parts at the top are the reported analysis's own.
    space <- if (fit$reported == "components") plain_scores(fit$components, data) else data
    expect_identical(fit$data, space)
    expect_identical(fit$mapping, qv_mapping(space))
    expect_identical(fit$positions, qv_to_unit(fit$mapping, space, group = g))
    # The analysis on the axes is what it finds alone (it searches first, so
    # a fit on the axes alone draws the same), but for its cells'
    # probabilities, which are at the odds of the fit's combined headline.
    set.seed(7)
    alone <- quorvel(data, group = g, control = quick, permutations = 0, directions = "axes")
    own <- setdiff(light, c("cells", "importance", "weight"))
    expect_identical(fit$analyses$axes[own], alone$analyses$axes[own])
    shape <- setdiff(names(alone$cells), c("prob_difference", "effect"))
    expect_identical(fit$analyses$axes$cells[shape], alone$cells[shape])
  }
  # Across the factor only the components see the difference; along `a`
  # the cells are those of the tree on the data's own variables.
  expect_identical(c(fit_reported(across, g, quick), fit_reported(along, g, quick)),
                   c("components", "axes"))
})

test_that("two samples are named once pooled, as each was named before", {
  set.seed(2)
  m <- matrix(rnorm(20), 10)
  named <- function(x, nm) `colnames<-`(x, nm)
  cases <- list(
    list(m, m, c("V1", "V2")),
    list(m, named(m, c("a", "b")), c("a", "b")),
    list(named(m, c("a", "b")), m, c("a", "b")),
    list(named(m, c("V1", "V2")), m, c("V1", "V2")),
    list(m, named(m, c("V1", "V2")), c("V1", "V2")),
    list(m[, 1], m[, 2], "V1"),
    list(`storage.mode<-`(round(m), "integer"), m, c("V1", "V2"))
  )
  for (k in seq_along(cases)) {
    c <- cases[[k]]
    pooled <- quorvel:::two_samples(c[[1]], c[[2]], c("x", "y"))$data
    expect_identical(dimnames(pooled), list(NULL, c[[3]]), info = k)
    expect_identical(unname(pooled), unname(rbind(as.matrix(c[[1]]) + 0, as.matrix(c[[2]]) + 0)),
                     info = k)
  }
  swapped <- quorvel:::two_samples(named(m, c("a", "b")), named(m, c("b", "a")), c("x", "y"))
  expect_identical(swapped$data[11:20, ], named(m[, 2:1], c("a", "b")))
})
