# Importance of the variables: the posterior probability that the samples
# differ at a cut on each, over every tree the reported analysis weighs, at
# the headline's odds; the particles themselves are not kept.

importance_case <- function(keep = FALSE, seed = 6, method = "search") {
  set.seed(seed)
  x <- matrix(rnorm(150 * 4), ncol = 4)
  y <- matrix(rnorm(150 * 4), ncol = 4)
  y[, 2] <- y[, 2] + 0.8
  colnames(x) <- colnames(y) <- c("a", "b", "c", "d")
  set.seed(seed + 1)
  # One search, so that its particles are the posterior the table reads.
  quorvel(x, y, control = qv_control(particles = 20, keep_particles = keep, method = method,
                                     searches = 1), permutations = 0, directions = "axes")
}

test_that("a search's importance is the weighted largest probability over every particle's tree", {
  kept <- importance_case(keep = TRUE)
  parts <- kept$engine$particles
  expect_length(parts, 20L)
  w <- kept$engine$weights / sum(kept$engine$weights)
  largest <- vapply(1:4, function(v) {
    sum(w * vapply(parts, function(tr) {
      p <- tr$prob_difference[tr$left > 0L & tr$variable_id %in% v]
      if (length(p)) max(p) else 0
    }, 0))
  }, 0)
  # Given a difference somewhere, at the headline's odds.
  scale <- (1 - kept$prob_null) / (1 - kept$analyses$axes$prob_null)
  imp <- qv_importance(kept)
  row <- match(imp$variable, c("a", "b", "c", "d"))
  expect_equal(imp$prob_difference, pmin(largest[row] / (1 - kept$analyses$axes$prob_null), 1) *
                 (1 - kept$prob_null))
  expect_lte(max(imp$prob_difference), 1 - kept$prob_null + 1e-12)
  expect_identical(imp$variable[1], "b")
  expect_false(is.unsorted(rev(imp$prob_difference)))
  # Beside it, the reported tree's cells cut on each variable.
  split <- qv_cells(kept, "split")
  for (v in imp$variable) {
    on_v <- split[split$variable == v, ]
    expect_identical(imp$cuts[imp$variable == v], nrow(on_v), info = v)
    expect_identical(imp$max_prob[imp$variable == v],
                     if (nrow(on_v)) max(on_v$prob_difference) else NA_real_, info = v)
  }
  expect_true(is.finite(scale))
})

test_that("an exact sum's importance is its probability of a difference at a cut on each variable", {
  fit <- importance_case(method = "auto")
  expect_identical(fit$analyses$axes$method, "exact")
  summed <- quorvel:::exact_unit(fit$positions, fit$group, fit$prior, by_variable = TRUE)
  imp <- qv_importance(fit)
  row <- match(imp$variable, c("a", "b", "c", "d"))
  expect_equal(imp$prob_difference,
               summed$prob_variable[row] / (1 - summed$prob_null) * (1 - fit$prob_null))
  expect_identical(imp$variable[1], "b")
})

test_that("the fit keeps the table, not the particles, and the search is unchanged", {
  kept <- importance_case(keep = TRUE)
  plain <- importance_case(keep = FALSE)
  # Without keep_particles the search holds the engine's empty list, as a
  # search without kept particles always has.
  expect_identical(plain$engine$particles, list())
  expect_identical(plain$importance, kept$importance)
  expect_identical(plain$engine[names(plain$engine) != "particles"],
                   kept$engine[names(kept$engine) != "particles"])
  expect_identical(plain$cells, kept$cells)
  expect_null(plain$analyses$axes$particles)
})

test_that("a search too large to keep its particles reads its reported tree alone", {
  # Past the limit on kept particles the engine returns an empty list of them.
  tree <- data.frame(left = 0L)
  search <- list(particles = list(), weights = rep(1e-5, 1e5 + 1), tree = tree)
  got <- quorvel:::searched_particles(list(search), 1, search)
  expect_identical(got, list(trees = list(tree), weights = 1))
})
