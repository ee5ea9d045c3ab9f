# The translation between data units and the unit cube reproduces, bit for
# bit, what it gave on small continuous and tied data before it was rewritten
# for speed (fixtures/make-translation.R made the fixture with that code).
# Where tied values fall within their blocks has changed since, to an order
# that depends neither on the order of the rows nor on which sample is named
# first: fixtures/retie-translation.R remade the entries that depend on it,
# checked against the rule written out in helper-ties.R.

fixture <- readRDS(test_path("fixtures", "translation.rds"))
# One search, as the fixture was made.
quick <- qv_control(particles = 15, method = "search", searches = 1)

for (case in c("continuous", "tied")) {
  test_that(sprintf("the mapping and its inverse are unchanged on %s data", case), {
    f <- fixture[[case]]
    pooled <- rbind(f$x, f$y)
    group <- rep(0:1, c(nrow(f$x), nrow(f$y)))
    m <- qv_mapping(pooled)
    expect_identical(m, f$mapping)
    expect_identical(qv_to_unit(m, pooled, group = group), f$interleave)
    expect_identical(qv_to_unit(m, pooled), f$interleave_one_sample)
    expect_identical(qv_to_unit(m, pooled, ties = "average"), f$average)
    set.seed(f$seed)
    expect_identical(qv_to_unit(m, pooled, ties = "random"), f$random)
    expect_identical(qv_to_unit(m, pooled[seq_len(20), , drop = FALSE] + 0.25, ties = "average"),
                     f$new_values)
    for (j in seq_len(ncol(pooled))) {
      expect_identical(qv_from_unit(m, f$grid, j), f$from_unit[[j]], info = paste("variable", j))
    }
  })

  test_that(sprintf("a fit's mapped data, tree and cells are unchanged on %s data", case), {
    f <- fixture[[case]]
    set.seed(f$seed)
    fit <- quorvel(f$x, f$y, control = quick, directions = "axes", permutations = 0)
    expect_identical(fit$mapping, f$mapping)
    expect_identical(fit$positions, f$unit)
    expect_identical(fit$engine$tree, f$tree)
    expect_identical(fit$prob_null_prior_odds, f$prob_null)
    # The cuts and bounds in data units now read as the shortest numbers
    # between the same two distinct values (they were half way between
    # them), and cuts among tied values are moved off them (see
    # test-scored-cells.R): without ties the rest of the node table is
    # unchanged, and each cut and bound splits the data where it did. The
    # cells' probabilities of a difference, and the effects they weigh, are
    # now averaged over every tree rather than those of this tree alone.
    if (case == "tied") return(invisible())
    pooled <- rbind(f$x, f$y)
    renamed <- c("cut", grep("^(lower|upper)_", names(f$cells), value = TRUE))
    gone <- c("cut_splits_ties", "tied_left_n1", "tied_left_n2", "tied_right_n1",
              "tied_right_n2")
    kept <- setdiff(names(f$cells), c(renamed, gone, "prob_difference", "effect"))
    expect_identical(fit$cells[kept], f$cells[kept])
    expect_false(any(fit$cells$cut_moved, na.rm = TRUE))
    split <- f$cells$left > 0
    below <- function(cuts, v) mapply(function(c, w) sum(pooled[, w] <= c), cuts, v)
    expect_identical(below(fit$cells$cut[split], f$cells$variable[split]),
                     below(f$cells$cut[split], f$cells$variable[split]))
    for (v in colnames(pooled)) {
      for (side in c("lower_", "upper_")) {
        b <- paste0(side, v)
        expect_identical(below(fit$cells[[b]], v), below(f$cells[[b]], v), info = b)
      }
    }
  })
}

test_that("the mapping is unchanged on data with awkward ties", {
  for (case in names(fixture$edges)) {
    f <- fixture$edges[[case]]
    m <- qv_mapping(f$x)
    expect_identical(m, f$mapping, label = case)
    expect_identical(qv_to_unit(m, f$x, group = f$group), f$interleave, label = case)
    for (j in seq_len(ncol(f$x))) {
      expect_identical(qv_from_unit(m, f$grid, j), f$from_unit[[j]], label = case)
    }
  }
})
