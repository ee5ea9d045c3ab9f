grow <- function(x, prior, indices = integer(0), group = rep(0:1, length.out = nrow(x)),
                 propose_after = length(indices) == 0) {
  probe()$probe_grow(as.matrix(x), as.integer(group), prior, as.integer(indices), propose_after)
}

test_that("candidates are counted, weighted and normalised exactly", {
  d <- unit_square_samples(60)
  prior <- engine_prior(split_grid = 4L, eta = 0.05, precision = 3)
  res <- grow(d$x, prior, group = d$group)
  p <- res$proposal
  cand <- p$candidates
  expect_identical(p$node, 0L)
  expect_identical(nrow(cand), 8L)
  expect_identical(cand$variable, rep(0:1, each = 4))
  expect_equal(cand$fraction, rep((1:4) / 5, 2))
  expect_identical(cand$midpoint, rep(c(FALSE, TRUE, FALSE, FALSE), 2))
  for (i in seq_len(nrow(cand))) {
    below <- d$x[, cand$variable[i] + 1] <= cand$cut[i]
    expect_identical(c(cand$left_n1[i], cand$left_n2[i]),
                     c(sum(below & d$group == 0), sum(below & d$group == 1)))
    expect_equal(c(cand$em_differ[i], cand$em_same[i], cand$em_pruned[i]),
                 probe()$probe_emission(cand$left_n1[i], cand$left_n2[i], 30L, 30L,
                                        cand$fraction[i], prior))
  }
  raw <- -0.05 * 60 * abs(cand$fraction[1:4] - 0.5)
  expect_equal(cand$log_prior, rep(raw - log(2) - log(sum(exp(raw))), 2), tolerance = 1e-12)
  # At the root the outside vector is the root prior itself.
  root <- probe()$probe_prior(prior)$root_prior
  w <- cand$log_prior + log(rowSums(exp(sweep(as.matrix(cand[, 8:10]), 2, root, "+"))))
  expect_equal(p$log_total, log(sum(exp(w))), tolerance = 1e-12)
  expect_equal(p$cumulative[-8], cumsum(exp(w - p$log_total))[-8], tolerance = 1e-12)
  expect_identical(p$cumulative[8], 1)

  # Growing by one candidate changes the evidence by its weight less its prior.
  k <- which.max(w)
  grown <- grow(d$x, prior, indices = k - 1L, group = d$group)
  expect_equal(grown$tree$evidence - res$tree$evidence, w[k] - cand$log_prior[k],
               tolerance = 1e-10)
  expect_equal(grown$tree$log_cut_prior, cand$log_prior[k])
})

test_that("values closer to a cut than a float can tell are counted on their exact side", {
  d <- near_cuts()
  prior <- engine_prior(split_grid = 9L, min_node = 2L, eta = 0)
  for (node in 0:1) {
    # The root, then its left child after a cut at the middle of variable 2.
    res <- if (node == 0) grow(d$x, prior, group = d$group) else
      grow(d$x, prior, indices = 13L, group = d$group, propose_after = TRUE)
    cand <- res$proposal$candidates
    expect_identical(res$proposal$node, node)
    rows <- if (node == 0) rep(TRUE, nrow(d$x)) else d$x[, 2] <= 0.5
    for (i in seq_len(nrow(cand))) {
      below <- rows & d$x[, cand$variable[i] + 1] <= cand$cut[i]
      expect_identical(c(cand$left_n1[i], cand$left_n2[i]),
                       c(sum(below & d$group == 0), sum(below & d$group == 1)))
    }
  }
})

test_that("grid edge cases: boundaries, a single position, an even grid, a flat prior", {
  x <- cbind(c(-0.5, 0.5, 1.5, 0.25), c(0.1, 0.2, 0.3, 0.4))
  one <- grow(x, engine_prior(split_grid = 1L, min_node = 1L))$proposal$candidates
  expect_identical(nrow(one), 2L)
  expect_equal(one$fraction, c(0.5, 0.5))
  expect_true(all(one$midpoint))
  expect_equal(one$log_prior, rep(-log(2), 2))
  # A value equal to the cut is left of it; rows outside [0, 1] stay at the edges.
  expect_identical(one$left_n1[1] + one$left_n2[1], 3L)
  three <- grow(x, engine_prior(split_grid = 3L, min_node = 1L))$proposal$candidates
  expect_identical(three$left_n1[1:3] + three$left_n2[1:3], c(2L, 3L, 3L))
  four <- grow(x, engine_prior(split_grid = 4L, min_node = 1L))$proposal$candidates
  expect_identical(which(four$midpoint[1:4]), 2L)
  flat <- grow(x, engine_prior(split_grid = 6L, eta = 0, min_node = 1L))$proposal$candidates
  expect_equal(flat$log_prior, rep(-(log(2) + log(6)), 12))
})

test_that("nodes that cannot be cut are passed over at the cursor", {
  d <- unit_square_samples(20)
  small <- grow(d$x, engine_prior(min_node = 21L))
  expect_identical(small$proposal$node, -1L)
  expect_identical(small$proposal$log_total, 0)
  expect_length(small$proposal$cumulative, 0)
  expect_identical(small$tree$cursor, 1)
  expect_false(small$tree$nodes$precision_stop)
  shallow <- grow(d$x, engine_prior(max_depth = 0L))
  expect_identical(c(shallow$proposal$node, shallow$tree$cursor), c(-1, 1))
  expect_identical(shallow$table$stop_reason, "max_depth")

  # Grown to the end, the tree offers nothing and stays as it is.
  done <- grow(d$x, engine_prior(max_depth = 1L, min_node = 2L, split_grid = 3L), 0L,
               propose_after = TRUE)
  expect_identical(done$proposal$node, -1L)
  expect_identical(done$tree$cursor, 3)
})

test_that("a cell too narrow for the grid on one variable gets the precision stop", {
  # One row at 0: every cut on variable 1 halves the cell holding it. After
  # 49 halvings its width, 2^-49, is no longer above (4 + 4) * 2^-52.
  x <- cbind(0, 0.5)
  res <- grow(x, engine_prior(split_grid = 1L, min_node = 1L, max_depth = 60L),
              indices = rep(0L, 60), group = 0L)
  nodes <- res$tree$nodes
  flagged <- which(nodes$precision_stop)
  expect_length(flagged, 1)
  expect_identical(nodes$depth[flagged], 49L)
  expect_identical(res$table$stop_reason[flagged], "numerical precision")
  expect_identical(max(nodes$depth), 49L)
})

test_that("an empty cell gets a flat prior and no evidence either way", {
  x <- cbind(c(0.6, 0.7, 0.8, 0.9), c(0.2, 0.4, 0.6, 0.8))
  res <- grow(x, engine_prior(split_grid = 3L, min_node = 0L, eta = 1), indices = 1L,
              propose_after = TRUE)
  p <- res$proposal
  expect_identical(p$node, 1L)
  expect_equal(p$candidates$log_prior, rep(-log(2) - log(3), 6))
  expect_equal(unlist(p$candidates[, 8:10]), rep(0, 18), ignore_attr = TRUE)
  expect_equal(p$log_total, 0, tolerance = 1e-12)
  members <- res$tree$members
  expect_identical(members[[2]], integer(0))
  expect_identical(members[[3]], 0:3)
})

test_that("below a cut at the middle position the spike offers only the middle", {
  d <- unit_square_samples(200)
  spike <- engine_prior(split_grid = 5L, midpoint_spike = TRUE, min_node = 5L)
  mid_first <- grow(d$x, spike, indices = 2L, propose_after = TRUE)$proposal$candidates
  expect_identical(nrow(mid_first), 2L)
  expect_true(all(mid_first$midpoint))
  expect_equal(mid_first$log_prior, rep(-log(2), 2))
  off_first <- grow(d$x, spike, indices = 0L, propose_after = TRUE)$proposal$candidates
  expect_identical(nrow(off_first), 10L)
})

test_that("a split sends each row to exactly one child, in order", {
  d <- unit_square_samples(50)
  res <- grow(d$x, engine_prior(split_grid = 3L, min_node = 2L), indices = c(1L, 4L), group = d$group)
  nodes <- res$tree$nodes
  members <- res$tree$members
  expect_identical(nodes$has_members, c(FALSE, FALSE, TRUE, TRUE, TRUE))
  expect_identical(nodes$parent, c(-1L, 0L, 0L, 1L, 1L))
  expect_identical(nodes$left[1:2], c(1L, 3L))
  expect_identical(sort(unlist(members[3:5])), 0:49)
  for (m in members[3:5]) expect_false(is.unsorted(m))
  left_rows <- members[[4]] + 1
  expect_true(all(d$x[left_rows, nodes$variable[2] + 1] <= nodes$cut[2]))
  expect_identical(nodes$n1 + nodes$n2, c(50L, nodes$n1[2] + nodes$n2[2], lengths(members[3:5])))
  expect_identical(res$tree$cursor, 2)
})
