# Importance of the variables summed over every particle's tree, weighted,
# computed during the fit; the particles themselves are not kept.

importance_case <- function(keep = FALSE, seed = 6) {
  set.seed(seed)
  x <- matrix(rnorm(150 * 4), ncol = 4)
  y <- matrix(rnorm(150 * 4), ncol = 4)
  y[, 2] <- y[, 2] + 0.8
  colnames(x) <- colnames(y) <- c("a", "b", "c", "d")
  set.seed(seed + 1)
  # One search, so that its particles are the posterior the table sums over.
  quorvel(x, y, control = qv_control(particles = 20, keep_particles = keep, method = "search",
                                     searches = 1), permutations = 0)
}

# The weighted sums over the particles, written out directly.
by_hand <- function(particles, weights, variables) {
  w <- weights / sum(weights)
  t(vapply(seq_along(variables), function(v) {
    per_tree <- vapply(seq_along(particles), function(k) {
      tr <- particles[[k]]
      on <- tr$left > 0L & tr$variable_id %in% v
      p <- tr$prob_difference[on]
      c(sum(p), sum(p * (tr$n1 + tr$n2)[on]), sum(on), if (any(on)) max(p) else 0)
    }, numeric(4))
    c(colSums(w * t(per_tree)), any(per_tree[3, ] > 0))
  }, numeric(5)))
}

test_that("importance is the weighted sum over every particle's tree", {
  kept <- importance_case(keep = TRUE)
  parts <- kept$search$particles
  expect_length(parts, 20L)
  hand <- by_hand(parts, kept$search$weights, c("a", "b", "c", "d"))
  imp <- qv_importance(kept)
  row <- match(imp$variable, c("a", "b", "c", "d"))
  expect_equal(imp$expected_differ, hand[row, 1])
  expect_equal(imp$observations, hand[row, 2])
  expect_equal(imp$cuts, hand[row, 3])
  expect_equal(imp$max_prob, ifelse(hand[row, 5] > 0, hand[row, 4], NA_real_))
  expect_equal(sum(imp$share), 1)
  expect_identical(imp$variable[1], "b")
  expect_false(is.unsorted(rev(imp$expected_differ)))
})

test_that("the fit keeps the table, not the particles, and the search is unchanged", {
  kept <- importance_case(keep = TRUE)
  plain <- importance_case(keep = FALSE)
  # Without keep_particles the search holds the engine's empty list, as a
  # search without kept particles always has.
  expect_identical(plain$search$particles, list())
  expect_identical(plain$importance, kept$importance)
  expect_identical(plain$search[names(plain$search) != "particles"],
                   kept$search[names(kept$search) != "particles"])
  expect_identical(plain$cells, kept$cells)
  expect_identical(qv_importance(plain), plain$importance)
})

test_that("the reported tree alone is still available, and is a different sum", {
  fit <- importance_case()
  tree <- qv_importance(fit, source = "tree")
  split <- qv_cells(fit, "split")
  for (v in tree$variable) {
    on_v <- split[split$variable == v, ]
    expect_equal(tree$expected_differ[tree$variable == v], sum(on_v$prob_difference), info = v)
    expect_equal(tree$cuts[tree$variable == v], nrow(on_v), info = v)
  }
  # Without the posterior table (a fit made with more particles than the
  # engine keeps), the reported tree is used.
  fit$importance <- NULL
  expect_identical(qv_importance(fit), tree)
  expect_error(qv_importance(fit, source = "best"), "`source` must be one of", fixed = TRUE)
})

test_that("a search too large to keep its particles leaves importance to the reported tree", {
  # Past the limit on kept particles the engine returns an empty list of them.
  search <- list(particles = list(), weights = rep(1e-5, 1e5 + 1))
  expect_null(quorvel:::particle_importance(list(search), 1, c("a", "b")))
})
