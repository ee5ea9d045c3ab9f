# The translation between data units and the unit cube reproduces, bit for
# bit, what it gave on small continuous and tied data before it was rewritten
# for speed (fixtures/make-translation.R made the fixture with that code).

fixture <- readRDS(test_path("fixtures", "translation.rds"))
quick <- qv_control(particles = 15)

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
    expect_identical(fit$unit, f$unit)
    expect_identical(fit$search$tree, f$tree)
    expect_identical(fit$prob_null, f$prob_null)
    # The node table in data units now states the scored counts everywhere
    # (they differed from the data-unit recount below cuts among ties) and
    # counts the tied rows on each side of a cut; the rest is unchanged, and
    # without ties so are the counts.
    recounted <- c("n1", "n2", "left_n1", "left_n2")
    kept <- setdiff(names(f$cells), if (case == "tied") recounted)
    expect_identical(fit$cells[kept], f$cells[kept])
    expect_identical(fit$cells[c("n1", "n2")], setNames(f$cells[c("unit_n1", "unit_n2")],
                                                        c("n1", "n2")))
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
