# Every cell, count and share shown is the cell the search scored, stated in
# data units by the rule of ?qv_cells, with and without ties; cuts with an
# empty side are not listed among the differences.

quick <- qv_control(particles = 15)

# The rows of every node's cell, routed down the tree on the mapped data as
# the search counts them (a left child at or below the cut).
scored_rows <- function(fit) {
  cells <- fit$cells
  rows <- vector("list", nrow(cells))
  rows[[1]] <- seq_len(nrow(fit$unit))
  for (i in seq_len(nrow(cells))) {
    if (cells$left[i] > 0) {
      r <- rows[[i]]
      left <- fit$unit[r, cells$variable_id[i]] <= cells$cut_unit[i]
      rows[[cells$left[i]]] <- r[left]
      rows[[cells$right[i]]] <- r[!left]
    }
  }
  rows
}

by_sample <- function(fit, r) c(sum(fit$group[r] == 0), sum(fit$group[r] == 1))

expect_scored_cells <- function(fit) {
  cells <- fit$cells
  rows <- scored_rows(fit)
  regions <- qv_regions(fit, min_prob = 0)
  for (i in seq_len(nrow(cells))) {
    r <- rows[[i]]
    info <- paste("node", i)
    expect_identical(by_sample(fit, r), c(cells$n1[i], cells$n2[i]), info = info)
    # In data units: inside the bounds, every row strictly inside them in
    # the cell, and rows on a bound only where the bound is a tied value.
    strictly <- rep(TRUE, nrow(fit$data))
    for (v in fit$mapping$variables) {
      lo <- cells[[paste0("lower_", v)]][i]
      up <- cells[[paste0("upper_", v)]][i]
      x <- fit$data[, v]
      expect_true(all(x[r] >= lo & x[r] <= up), info = info)
      strictly <- strictly & x > lo & x < up
      on_bound <- any(x[r] == lo | x[r] == up)
      if (on_bound) expect_true(any(x == lo | x == up), info = info)
    }
    expect_true(all(which(strictly) %in% r), info = info)
    if (cells$left[i] == 0) next
    left <- rows[[cells$left[i]]]
    expect_identical(by_sample(fit, left), c(cells$left_n1[i], cells$left_n2[i]), info = info)
    x <- fit$data[r, cells$variable[i]]
    at <- r[x == cells$cut[i]]
    tied <- c(by_sample(fit, intersect(at, left)), by_sample(fit, setdiff(at, left)))
    expect_identical(tied, c(cells$tied_left_n1[i], cells$tied_left_n2[i],
                             cells$tied_right_n1[i], cells$tied_right_n2[i]), info = info)
    # The left child: the cell's rows below the cut and the tied ones placed left.
    expect_identical(by_sample(fit, r[x < cells$cut[i]]) + tied[1:2],
                     c(cells$left_n1[i], cells$left_n2[i]), info = info)
    if (!isTRUE(cells$cut_splits_ties[i])) {
      expect_identical(sort(left), sort(r[x <= cells$cut[i]]), info = info)
    }
    k <- match(cells$node_id[i], regions$node_id)
    if (!is.na(k)) {
      expect_identical(regions$share1_left[k], cells$left_n1[i] / cells$n1[i])
      expect_identical(regions$share2_left[k], cells$left_n2[i] / cells$n2[i])
      expect_identical(regions$n1[k], cells$n1[i])
      expect_identical(regions$tied_left_n1[k], cells$tied_left_n1[i])
    }
  }
}

# The split cells with an observation on both sides of the cut.
two_sided <- function(fit) {
  cells <- qv_cells(fit, "split")
  left <- cells$left_n1 + cells$left_n2
  cells$node_id[left > 0 & left < cells$n1 + cells$n2]
}

test_that("cells, counts and shares are the scored cells, on tied and untied data", {
  skip_if_not_installed("MASS")
  bio <- na.omit(MASS::biopsy[, -1])
  fits <- list(
    biopsy = function() quorvel(cbind(V1, V2, V3, V4, V5, V6, V7, V8, V9) ~ class, data = bio,
                                 directions = "axes", permutations = 0),
    CO2 = function() quorvel(cbind(conc, uptake) ~ Type, data = CO2, directions = "axes",
                             permutations = 0),
    birthwt = function() quorvel(cbind(age, lwt, bwt) ~ smoke, data = MASS::birthwt,
                                 directions = "axes", permutations = 0),
    continuous = function() quorvel(matrix(rnorm(600), ncol = 3),
                                    matrix(rnorm(600, c(0.6, 0, 0)), ncol = 3, byrow = TRUE),
                                    control = quick, permutations = 0)
  )
  for (name in names(fits)) {
    set.seed(1)
    fit <- fits[[name]]()
    expect_scored_cells(fit)
    if (name == "continuous") {
      expect_false(any(fit$cells$cut_splits_ties, na.rm = TRUE))
      expect_identical(fit$cells$tied_left_n1[!is.na(fit$cells$cut)],
                       integer(sum(!is.na(fit$cells$cut))))
    } else {
      expect_true(any(fit$cells$cut_splits_ties, na.rm = TRUE), label = name)
    }
  }
})

test_that("the biopsy cell above V2 = 3 is shown with the counts the search scored", {
  skip_if_not_installed("MASS")
  bio <- na.omit(MASS::biopsy[, -1])
  set.seed(1)
  fit <- quorvel(cbind(V1, V2, V3, V4, V5, V6, V7, V8, V9) ~ class, data = bio,
                 directions = "axes", permutations = 0)
  rows <- scored_rows(fit)
  regions <- qv_regions(fit, min_prob = 0.5)
  root <- fit$cells[1, ]
  expect_identical(c(root$variable, as.character(root$cut)), c("V2", "3"))
  expect_true(root$cut_splits_ties)
  right <- root$right
  k <- match(right, regions$node_id)
  expect_false(is.na(k))
  # The cell above the root cut holds every row with V2 > 3 and the rows at
  # V2 = 3 that the search placed there; its text says so.
  r <- rows[[right]]
  expect_identical(c(regions$n1[k], regions$n2[k]), by_sample(fit, r))
  expect_identical(by_sample(fit, r),
                   by_sample(fit, which(fit$data[, "V2"] > 3)) +
                     c(root$tied_right_n1, root$tied_right_n2))
  expect_gt(root$tied_right_n1 + root$tied_right_n2, 0)
  expect_identical(regions$region[k], "V2 >= 3 (part of the ties at 3)")
  line <- grep("V2 >= 3 (part of the ties at 3)]", capture.output(print(fit)), fixed = TRUE,
               value = TRUE)
  expect_length(line, 1)
  expect_match(line, sprintf("%.0f%% of benign vs %.0f%% of malignant",
                             100 * regions$share1_left[k], 100 * regions$share2_left[k]),
               fixed = TRUE)
})

test_that("cuts with no observation on one side are not listed among the differences", {
  skip_if_not_installed("MASS")
  cases <- list(
    CO2 = function() quorvel(cbind(conc, uptake) ~ Type, data = CO2, directions = "axes",
                             permutations = 0),
    birthwt = function() quorvel(cbind(age, lwt, bwt) ~ smoke, data = MASS::birthwt,
                                 directions = "axes", permutations = 0),
    Cars93 = function() quorvel(cbind(Weight, Price, Horsepower) ~ Origin, data = MASS::Cars93,
                               directions = "axes", permutations = 0)
  )
  for (name in names(cases)) {
    set.seed(1)
    fit <- cases[[name]]()
    split <- qv_cells(fit, "split")
    one_sided <- setdiff(split$node_id, two_sided(fit))
    expect_gt(length(one_sided), 0, label = name)      # the data show the case
    regions <- qv_regions(fit, min_prob = 0)
    expect_setequal(regions$node_id, two_sided(fit))
    expect_identical(summary(fit, n = Inf)$regions$node_id, regions$node_id)
    expect_identical(tidy(fit)$node_id, regions$node_id)
    out <- capture.output(summary(fit, n = nrow(split)))
    expect_identical(sum(grepl("^ +cell: ", out)), length(two_sided(fit)), label = name)
  }
})
