# Every cell, cut, count and share shown is true of the data: recounted from
# the data with the stated inequalities, on tied and untied data; cuts with
# an empty side are not listed among the differences.

quick <- qv_control(particles = 15)
# Searches cut among tied values, which the report moves off them.
searched <- qv_control(particles = 15, method = "search")

by_sample <- function(fit, r) c(sum(fit$group[r] == 0), sum(fit$group[r] == 1))

# The rows of node i's cell by its bounds in data units: lower < x <= upper.
cell_rows <- function(fit, i) {
  inside <- rep(TRUE, nrow(fit$data))
  for (v in fit$mapping$variables) {
    x <- fit$data[, v]
    inside <- inside & x > fit$cells[[paste0("lower_", v)]][i] &
      x <= fit$cells[[paste0("upper_", v)]][i]
  }
  which(inside)
}

expect_true_of_data <- function(fit, label) {
  cells <- fit$cells
  regions <- qv_regions(fit, min_prob = 0)
  for (i in seq_len(nrow(cells))) {
    info <- sprintf("%s, node %d", label, i)
    r <- cell_rows(fit, i)
    expect_identical(by_sample(fit, r), c(cells$n1[i], cells$n2[i]), info = info)
    if (cells$left[i] == 0) next
    # The cut as printed, read back, splits the cell as stated.
    cut <- as.numeric(quorvel:::format_value(cells$cut[i]))
    expect_identical(cut, cells$cut[i], info = info)
    left <- r[fit$data[r, cells$variable[i]] <= cut]
    expect_identical(by_sample(fit, left), c(cells$left_n1[i], cells$left_n2[i]), info = info)
    k <- match(cells$node_id[i], regions$node_id)
    if (!is.na(k)) {
      expect_identical(regions$share1_left[k], length(intersect(left, which(fit$group == 0))) /
                         length(intersect(r, which(fit$group == 0))), info = info)
    }
  }
  # Two nodes never print the same text.
  lines <- quorvel:::region_lines(regions)
  expect_false(anyDuplicated(lines) > 0, label = label)
  # The cells' posteriors are those of their tree scored exactly on the
  # data's counts, their probabilities of a difference the analysis's over
  # every tree, within the answer's.
  rescored <- qv_rescore(fit)
  expect_equal(rescored$prob_null, fit$tree_null, label = label)
  expect_equal(rescored$cells[c("a1", "b1", "a2", "b2")], cells[c("a1", "b1", "a2", "b2")],
               label = label)
  expect_equal(cells$effect, cells$prob_difference * quorvel:::log_odds_difference(cells),
               label = label)
  expect_true(all(cells$prob_difference <= 1 - fit$prob_null + 1e-12, na.rm = TRUE),
              label = label)
}

tied_cases <- list(
  insects = function() quorvel(count ~ spray, data = droplevels(subset(InsectSprays,
                                                                      spray %in% c("C", "D")))),
  esoph = function() {
    d <- datasets::esoph[datasets::esoph$alcgp %in% c("0-39g/day", "120+"), ]
    d$alcgp <- droplevels(d$alcgp)
    quorvel(cbind(ncases, ncontrols) ~ alcgp, data = d)
  },
  binary = function() {
    x <- cbind(activ = datasets::beaver1$activ, temp = datasets::beaver1$temp)
    y <- cbind(activ = datasets::beaver2$activ, temp = datasets::beaver2$temp)
    quorvel(x, y, control = searched)
  },
  few_values = function() {
    x <- cbind(a = rpois(150, 1), b = rbinom(150, 2, 0.5), c = sample(1:3, 150, TRUE))
    y <- cbind(a = rpois(150, 2), b = rbinom(150, 2, 0.6), c = sample(1:3, 150, TRUE))
    quorvel(x, y, control = searched)
  },
  few_values_exact = function() {
    x <- cbind(a = rpois(150, 1), b = rbinom(150, 2, 0.5), c = sample(1:3, 150, TRUE))
    y <- cbind(a = rpois(150, 2), b = rbinom(150, 2, 0.6), c = sample(1:3, 150, TRUE))
    quorvel(x, y, control = quick)
  },
  biopsy = function() {
    bio <- na.omit(MASS::biopsy[, -1])
    quorvel(cbind(V1, V2, V3, V6) ~ class, data = bio, directions = "axes", control = searched)
  },
  birthwt = function() quorvel(cbind(age, lwt, bwt) ~ smoke, data = MASS::birthwt,
                               directions = "axes", permutations = 0),
  continuous = function() quorvel(matrix(rnorm(600), ncol = 3),
                                  matrix(rnorm(600, c(0.6, 0, 0)), ncol = 3, byrow = TRUE),
                                  control = quick, permutations = 0)
)

test_that("every cell, cut, count and share is true of the data, tied or not", {
  skip_if_not_installed("MASS")
  moved <- exact <- character(0)
  for (name in names(tied_cases)) {
    set.seed(1)
    fit <- tied_cases[[name]]()
    expect_true_of_data(fit, name)
    if (any(fit$cells$cut_moved, na.rm = TRUE)) moved <- c(moved, name)
    if (fit$exact) exact <- c(exact, name)
  }
  # The table holds the case this is about: searches that cut among ties,
  # whose cuts the report moves. The exact sum moves its own as it sums.
  expect_true(length(setdiff(moved, "continuous")) >= 2, label = paste(moved, collapse = ", "))
  expect_false("continuous" %in% moved)
  expect_true(length(exact) >= 3, label = paste(exact, collapse = ", "))
  expect_length(intersect(moved, exact), 0)
})

test_that("a cut moved off tied values is printed as such, with the data's shares", {
  d <- droplevels(subset(InsectSprays, spray %in% c("C", "D")))
  set.seed(1)
  fit <- quorvel(count ~ spray, data = d, control = searched)
  expect_true(any(fit$cells$cut_moved, na.rm = TRUE))
  out <- capture.output(print(fit))
  expect_true(any(grepl("(cuts among tied values moved to the nearest distinct values)",
                        out, fixed = TRUE)))
  # Every cut printed is a count, and the shares beside it are the data's.
  lines <- grep("^  P = ", out, value = TRUE)
  expect_gt(length(lines), 0L)
  for (line in lines) {
    cut <- as.numeric(sub(".*cut count <= ([0-9.]+):.*", "\\1", line))
    expect_identical(cut, round(cut))
    shares <- as.numeric(regmatches(line, gregexpr("[0-9]+(?=% of)", line, perl = TRUE))[[1]])
    region <- sub(".* in \\[(.*)\\], cut.*", "\\1", line)
    inside <- if (region == "whole space") {
      rep(TRUE, nrow(d))
    } else {
      eval(parse(text = gsub("count", "d$count", sub(" < ", " < d$count & d$count <= ", region,
                                                     fixed = TRUE))))
    }
    left <- inside & d$count <= cut
    expect_identical(shares, round(100 * c(sum(left & d$spray == "C") / sum(inside & d$spray == "C"),
                                           sum(left & d$spray == "D") / sum(inside & d$spray == "D"))))
  }
})

test_that("cuts read as the shortest number between the data's distinct values", {
  shortest <- quorvel:::data_cuts
  s <- c(1, 2, 2, 3, 10645.3, 10646.7, 20)
  n <- length(s)
  # Between the 1st and 2nd values, after the 3rd, after the 5th, above all.
  expect_identical(shortest(s, c(1, 3, 5, 6.9) / n), c(1, 2, 10646, 20))
  expect_identical(shortest(s, c(0, 1)), c(-Inf, Inf))
  # Negative and tiny values, and a gap that straddles 0.
  expect_identical(shortest(c(-2.5, -2.1), 0.5), -2.5)
  expect_identical(shortest(c(-0.3, 0.2), 0.5), 0)
  expect_identical(shortest(c(1.2345e-300, 1.2399e-300), 0.5), 1.235e-300)
})

test_that("cuts with no observation on one side are not listed among the differences", {
  skip_if_not_installed("MASS")
  cases <- list(
    CO2 = function() quorvel(cbind(conc, uptake) ~ Type, data = CO2, directions = "axes",
                             permutations = 0),
    # Whether a cut leaves one side empty turns on where the tied ages and
    # weights are placed: these two variables show it.
    birthwt = function() quorvel(cbind(age, lwt) ~ smoke, data = MASS::birthwt,
                                 directions = "axes", permutations = 0),
    Cars93 = function() quorvel(cbind(Weight, Price, Horsepower) ~ Origin, data = MASS::Cars93,
                               directions = "axes", permutations = 0)
  )
  two_sided <- function(fit) {
    cells <- qv_cells(fit, "split")
    left <- cells$left_n1 + cells$left_n2
    cells$node_id[left > 0 & left < cells$n1 + cells$n2]
  }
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
