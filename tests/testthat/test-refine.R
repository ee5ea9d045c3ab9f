# The reported tree refined where its posterior points: deeper cells around
# a local difference, counted and scored as the data and the fixed-tree
# routine say, with the analyses' evidence left as it was.

# Two uniform samples of `n` in variables a and b, with `moved` rows of
# sample 2 moved into the square [0.55, 0.65] x [0.55, 0.65] (none for a
# null fixture).
box_in_square <- function(n = 200, moved = 30, seed = 3) {
  set.seed(seed)
  x <- matrix(runif(2 * n), n, dimnames = list(NULL, c("a", "b")))
  y <- matrix(runif(2 * n), n, dimnames = list(NULL, c("a", "b")))
  y[seq_len(moved), ] <- runif(2 * moved, 0.55, 0.65)
  list(x = x, y = y)
}

# The rows of `data` in the cell of each row of `cells`, counted from its
# bounds in data units.
cell_counts <- function(cells, data) {
  vapply(seq_len(nrow(cells)), function(i) {
    inside <- rep(TRUE, nrow(data))
    for (v in colnames(data)) {
      inside <- inside & data[, v] > cells[[paste0("lower_", v)]][i] &
        data[, v] <= cells[[paste0("upper_", v)]][i]
    }
    sum(inside)
  }, numeric(1))
}

test_that("a local difference is cut below the prior's depth, where it lies", {
  s <- box_in_square()
  fit <- quorvel(s$x, s$y, directions = "axes", permutations = 0)
  cells <- qv_cells(fit)
  depth <- fit$prior$max_depth
  expect_gt(max(cells$depth), depth)
  # The conclusion names a cell the analysis's own trees could not cut, made
  # by the refinement: it holds the square's centre, sample 2 is denser
  # there, and it lies below the prior's depth.
  con <- quorvel:::concentrated_difference(fit)
  side <- con$node
  expect_identical(con$denser, 2L)
  expect_gt(cells$refined[side], 0L)
  for (v in c("a", "b")) {
    expect_lt(cells[[paste0("lower_", v)]][side], 0.6)
    expect_gte(cells[[paste0("upper_", v)]][side], 0.6)
  }
  expect_gt(cells$depth[side], depth)
  # The counts are the data's, cell by cell.
  expect_equal(cells$n1, cell_counts(cells, s$x))
  expect_equal(cells$n2, cell_counts(cells, s$y))
  # The tree's posteriors are those of the fixed-tree routine on this tree,
  # under the prior with max_depth raised to its depth.
  prior <- fit$prior
  prior$max_depth <- max(cells$depth)
  fixed <- qv_fixed(cells, prior = prior)
  expect_equal(cells[c("a1", "b1", "a2", "b2")], fixed$tree[c("a1", "b1", "a2", "b2")])
  expect_equal(fit$tree_null, fixed$prob_null)
  expect_equal(qv_rescore(fit)$prob_null, fit$tree_null)
})

test_that("the refinement leaves the evidence and the analysis's own tree as they were", {
  s <- box_in_square()
  fit <- quorvel(s$x, s$y, directions = "axes", permutations = 0)
  exact <- quorvel:::qv_exact(fit$positions, fit$group)
  expect_gt(max(fit$cells$refined), 0L)
  expect_identical(fit$log_bf, exact$log_bf)
  expect_identical(fit$log_evidence, exact$log_evidence)
  expect_identical(fit$prob_null_prior_odds, exact$prob_null)
  expect_identical(fit$engine$tree, exact$tree)
  expect_lte(max(fit$engine$tree$depth), fit$prior$max_depth)
})

test_that("nothing is refined on samples of one law", {
  for (seed in 1:2) {
    s <- box_in_square(moved = 0, seed = seed)
    fit <- quorvel(s$x, s$y, directions = "axes", permutations = 0)
    expect_true(all(fit$cells$refined == 0L))
    expect_lte(max(fit$cells$depth), fit$prior$max_depth)
    expect_identical(fit$tree_null,
                     quorvel:::score_table(fit$engine$tree,
                                           cbind(fit$engine$tree$n1, fit$engine$tree$n2),
                                           fit$prior)$prob_null)
  }
})

test_that("a graft puts the cell's cuts back in the cell, in place of what was below it", {
  # The root cuts a at 0.5; its right child cuts b at 0.5. The graft on the
  # right child, the cell (0.5, 1] x (0, 1], cuts a at 0.25 of the cell and
  # its left child b at 0.75.
  node <- function(left, right, depth, variable, cut, parent) {
    data.frame(node_id = seq_along(left), parent_id = parent, left = left, right = right,
               depth = depth, variable_id = variable, cut_unit = cut,
               fraction = ifelse(left > 0L, cut, NA), n1 = 1L, n2 = 1L,
               prob_difference = NA_real_, effect = NA_real_, a1 = NA_real_, b1 = NA_real_,
               a2 = NA_real_, b2 = NA_real_, stop_reason = "", refined = 0L,
               stringsAsFactors = FALSE)
  }
  tree <- node(c(2L, 0L, 4L, 0L, 0L), c(3L, 0L, 5L, 0L, 0L), c(0L, 1L, 1L, 2L, 2L),
               c(1L, NA, 2L, NA, NA), c(0.5, NA, 0.5, NA, NA), c(0L, 1L, 1L, 3L, 3L))
  sub <- node(c(2L, 4L, 0L, 0L, 0L), c(3L, 5L, 0L, 0L, 0L), c(0L, 1L, 1L, 2L, 2L),
              c(1L, 2L, NA, NA, NA), c(0.25, 0.75, NA, NA, NA), c(0L, 1L, 1L, 2L, 2L))
  sub$refined <- NULL
  out <- quorvel:::graft_tree(tree, 3L, sub, lo = c(0.5, 0), hi = c(1, 1), columns = 1:2,
                              mark = 1L)
  expect_equal(out$node_id, 1:7)
  expect_equal(out$parent_id, c(0L, 1L, 1L, 3L, 3L, 4L, 4L))
  expect_equal(out$left, c(2L, 0L, 4L, 6L, 0L, 0L, 0L))
  expect_equal(out$depth, c(0L, 1L, 1L, 2L, 2L, 3L, 3L))
  expect_equal(out$variable_id, c(1L, NA, 1L, 2L, NA, NA, NA))
  expect_equal(out$cut_unit, c(0.5, NA, 0.625, 0.75, NA, NA, NA))
  expect_equal(out$fraction, c(0.5, NA, 0.25, 0.75, NA, NA, NA))
  expect_equal(out$refined, c(0L, 0L, 1L, 1L, 1L, 1L, 1L))
})

test_that("each variable alone is refined on its own variable alone", {
  # Variable c of sample 2 spread 2.5 times as wide.
  set.seed(7)
  x <- matrix(rnorm(1200), ncol = 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  group <- rep(0:1, each = 150)
  x[group == 1, "c"] <- x[group == 1, "c"] * 2.5
  fit <- quorvel(x, group = group, permutations = 0)
  cells <- fit$analyses$each_variable$cells
  expect_gt(max(cells$refined), 0L)
  expect_true(all(cells$variable[cells$left > 0L] == "c"))
  expect_equal(cells$n2, cell_counts(cells, x[group == 1, ]))
})
