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

test_that("the mapping rebuilt from the ranks is the sorted data, held or column by column", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    expect_identical(mapped$unit, qv_to_unit(qv_mapping(d$x), d$x, group = d$group),
                     label = case)
    # The positions made from the ranks are those made directly, and the
    # ranks give them back, bit for bit.
    with_ranks <- quorvel:::map_pooled(d$x, d$group, ranks = TRUE)
    expect_identical(with_ranks[c("unit", "ties")], mapped[c("unit", "ties")], label = case)
    ranks <- with_ranks$ranks
    expect_identical(ranks, apply(mapped$unit, 2L, rank, ties.method = "first"), label = case)
    expect_identical(quorvel:::unit_positions(ranks), mapped$unit, label = case)
    for (j in seq_len(ncol(ranks))) {
      expect_identical(quorvel:::column_ranks(mapped$unit, j), ranks[, j], label = case)
    }
    # The ties seen while mapping are those of the sorted values.
    expect_identical(mapped$ties, unname(vapply(seq_len(ncol(d$x)), function(j) {
      anyDuplicated(d$x[, j]) > 0L
    }, TRUE)), label = case)
    # The mapped data held as positions or as ranks give the same mapping.
    for (held in list(mapped$unit, ranks)) {
      full <- quorvel:::pooled_mapping(d$x, held)
      expect_identical(full, qv_mapping(d$x), label = case)
      lazy <- quorvel:::positions_mapping(d$x, held)
      for (j in seq_len(ncol(d$x))) {
        expect_identical(quorvel:::column_sorted(lazy, j), sort(d$x[, j]), label = case)
      }
    }
  }
})

test_that("tied columns from the ties seen while mapping match those found in the sorted values", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    full <- qv_mapping(d$x)
    found <- quorvel:::tied_columns(full, d$x)
    lazy <- quorvel:::positions_mapping(d$x, quorvel:::map_pooled(d$x, d$group, ranks = TRUE)$ranks)
    from_lazy <- quorvel:::tied_columns(lazy, d$x, mapped$ties)
    from_full <- quorvel:::tied_columns(full, d$x, mapped$ties)
    expect_identical(from_full, from_lazy, label = case)
    if (case == "continuous") {
      expect_null(found)
      expect_null(from_lazy)
    } else {
      expect_identical(unname(found$columns), 1:2)
      expect_identical(found$mapping, from_lazy$mapping)
      expect_identical(found$data, from_lazy$data)
    }
  }
})

test_that("cells from sorted values made column by column are those of the held mapping", {
  for (case in names(lean_cases())) {
    d <- lean_cases()[[case]]
    mapped <- quorvel:::map_pooled(d$x, d$group)
    set.seed(3)
    search <- qv_search(mapped$unit, d$group, control = qv_control(particles = 20))
    expect_gt(nrow(search$tree), 1L)
    held <- quorvel:::unit_cells(search$tree, qv_mapping(d$x))
    for (m in list(mapped$unit, quorvel:::map_pooled(d$x, d$group, ranks = TRUE)$ranks)) {
      lazy <- quorvel:::unit_cells(search$tree, quorvel:::positions_mapping(d$x, m))
      expect_identical(lazy, held, label = case)
    }
  }
})

test_that("the directions and the scores, made a column and a block at a time, are the plain formulas'", {
  for (case in names(lean_cases())) {
    x <- lean_cases()[[case]]$x
    dirs <- quorvel:::pooled_directions(x)
    center <- colMeans(x)
    scale <- sqrt(colSums(sweep(x, 2L, center)^2) / (nrow(x) - 1))
    expect_identical(dirs$center, center, label = case)
    expect_identical(dirs$scale, scale, label = case)
    z <- sweep(sweep(x, 2L, center), 2L, scale, "/")
    e <- eigen(crossprod(z) / (nrow(z) - 1), symmetric = TRUE)
    expect_identical(dirs$sdev, sqrt(e$values), label = case)
    plain <- plain_scores(dirs, x)
    expect_identical(quorvel:::direction_scores(dirs, x), plain, label = case)
    # Blocks of 7 rows, the last one short: each row's score is its own
    # product with the loadings.
    expect_identical(quorvel:::direction_scores(dirs, x, block = 7L), plain, label = case)
    named <- x
    rownames(named) <- paste0("r", seq_len(nrow(x)))
    expect_identical(quorvel:::direction_scores(dirs, named, block = 50L),
                     plain_scores(dirs, named), label = case)
  }
})

test_that("a fit keeps the light parts of both analyses and the heavy ones of the reported one only", {
  light <- c("method", "prob_null", "log_bf", "prior_null", "log_evidence", "mc_se", "cells",
             "tree_null", "importance", "search")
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
    expect_named(fit$analyses, c("axes", "components", "variables"))
    for (a in c("axes", "components")) expect_named(fit$analyses[[a]], light)
    expect_named(fit$analyses$variables, c(light, "variable", "each"))
    expect_identical(fit$cells, fit$analyses[[fit$reported]]$cells)
    expect_identical(fit$search, fit$analyses[[fit$reported]]$search)
    # The heavy parts at the top are the reported analysis's own.
    space <- if (fit$reported == "components") plain_scores(fit$directions, data) else data
    expect_identical(fit$data, space)
    expect_identical(fit$mapping, qv_mapping(space))
    expect_identical(fit$unit, qv_to_unit(fit$mapping, space, group = g))
    # The other analysis's cells are those it reports alone (the analysis
    # on the axes searches first, so a fit on the axes alone draws the same).
    set.seed(7)
    alone <- quorvel(data, group = g, control = quick, permutations = 0, directions = "axes")
    shared <- intersect(light, names(alone))
    expect_identical(fit$analyses$axes[shared], alone[shared])
  }
  # Across the factor only the components see the difference; along `a`
  # the cells are on `a` alone, in the data's own variables.
  expect_identical(c(fit_reported(across, g, quick), fit_reported(along, g, quick)),
                   c("components", "variables"))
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
