# What a user reads of a fit says one thing: one P(same distribution) in
# every output, a claim of exactness only where every analysis was summed
# exactly, cells whose probabilities cohere with the answer, and shares
# that are never rounded to none or all.

printed <- function(x) capture.output(print(x))

test_that("every output gives the same P(same distribution), at even prior odds", {
  s <- two_frames(60, shift = 0.6, seed = 3)
  set.seed(1)
  fit <- quorvel(s$x, s$y, permutations = 0)
  p <- fit$prob_null
  expect_identical(p, stats::plogis(-fit$log_bf))
  shown <- quorvel:::format_prob(p)
  readings <- list(
    print = printed(fit)[6],
    summary = printed(summary(fit))[grep("^P\\(same distribution\\)", printed(summary(fit)))],
    htest = as.htest(fit)$statistic[["P(same distribution)"]],
    glance = glance(fit)$prob_null,
    statistic = glance(fit)$statistic)
  expect_identical(readings$print,
                   sprintf("P(same distribution): %s at even prior odds, 1 / (1 + Bayes factor)", shown))
  expect_identical(readings$summary, readings$print)
  for (name in c("htest", "glance", "statistic")) expect_identical(readings[[name]], p, label = name)
  # The tree prior's own figure is named for what it is, once.
  expect_identical(glance(fit)$prob_null_prior_odds, fit$prob_null_prior_odds)
  expect_length(grep(quorvel:::format_prob(fit$prob_null_prior_odds), printed(fit),
                     fixed = TRUE), 1L)
  expect_false(any(grepl("this tree alone", printed(fit), fixed = TRUE)))

  # Many groups: the table, its print and its plot give each pair's own.
  set.seed(2)
  groups <- quorvel(cbind(a, b) ~ g, data = three_groups(), permutations = 0)
  pairs <- vapply(groups$fits, `[[`, 0, "prob_null")
  expect_identical(unname(groups$table$prob_null), unname(pairs))
  expect_identical(tidy(groups)$prob_null, unname(pairs))
  table <- printed(groups)
  header <- grep("^ *pair ", table)
  expect_match(table[header], "P(same)", fixed = TRUE)
  for (k in seq_along(pairs)) {
    expect_true(any(grepl(quorvel:::format_prob(pairs[[k]]), table[header + k], fixed = TRUE)))
  }
  drawn <- unlist(lapply(calls_named(graphics_calls(plot(groups)), "C_text"),
                         function(e) as.character(e$args[[2]])))
  for (k in seq_along(pairs)) expect_true(quorvel:::format_prob(pairs[[k]]) %in% drawn)
})

test_that("the print claims an exact sum only when every analysis was summed exactly", {
  s <- two_frames(40, shift = 1, seed = 4)
  cases <- list(
    list(control = qv_control(), line = "  summed exactly over every tree: no Monte Carlo error"),
    list(control = qv_control(method = "search", particles = 40),
         line = "^  Monte Carlo standard error of the log Bayes factor [0-9.e-]+, from independent searches$"),
    list(control = qv_control(method = "search", particles = 20, searches = 1),
         line = "  estimated by searches; no Monte Carlo standard error (a single search)"))
  for (case in cases) {
    set.seed(3)
    fit <- quorvel(s$x, s$y, control = case$control, permutations = 0)
    expect_identical(fit$exact, identical(case$control$method, "auto"))
    line <- printed(fit)[5]
    if (startsWith(case$line, "^")) expect_match(line, case$line) else expect_identical(line, case$line)
  }
  # Searches that agree to every digit still searched: their error is 0,
  # not an exact sum.
  expect_match(quorvel:::precision_line(0, FALSE), "standard error of the log Bayes factor 0,")
  expect_match(quorvel:::precision_line(0, TRUE), "summed exactly")
})

test_that("no cell is more probably different than the samples are anywhere", {
  set.seed(9)
  null <- list(x = matrix(rnorm(240), 120), y = matrix(rnorm(240), 120))
  shifted <- two_frames(80, shift = 0.8, seed = 5)
  cases <- list(null = list(null, qv_control()), shift = list(shifted, qv_control()),
                searched = list(shifted, qv_control(method = "search", particles = 40)))
  for (name in names(cases)) {
    d <- cases[[name]][[1]]
    set.seed(2)
    fit <- quorvel(d$x, d$y, control = cases[[name]][[2]], permutations = 0)
    split <- qv_cells(fit, "split")
    differ <- 1 - fit$prob_null
    expect_true(all(split$prob_difference <= differ + 1e-12), label = name)
    expect_true(all(qv_importance(fit)$prob_difference <= differ + 1e-12), label = name)
    # A cell lies inside its parent, so a difference within it is one within
    # the parent.
    parent <- match(split$parent_id, split$node_id)
    inner <- !is.na(parent)
    expect_true(all(split$prob_difference[inner] <= split$prob_difference[parent[inner]] + 1e-12),
                label = name)
    # Regions print the cells' own probabilities, and tidy() reads them too.
    regions <- qv_regions(fit, min_prob = 0)
    expect_identical(regions$prob_difference,
                     split$prob_difference[match(regions$node_id, split$node_id)], label = name)
    expect_identical(tidy(fit)$prob_difference, regions$prob_difference, label = name)
  }
  # On data without a difference the factor favours sameness, and no cell
  # is printed as a probable difference.
  set.seed(2)
  fit <- quorvel(null$x, null$y, permutations = 0)
  expect_lt(fit$log_bf, 0)
  expect_true(all(qv_cells(fit, "split")$prob_difference < 0.5))
  out <- printed(fit)
  expect_false(any(grepl("^Most probable differences:$", out)))
  expect_false(any(grepl("^Where they differ most", out)))
})

test_that("the conclusion names the smallest probable cell's most different part", {
  set.seed(12)
  n <- 400
  x <- matrix(runif(2 * n), n)
  y <- matrix(runif(2 * n), n)
  # A tenth of sample 2 moved into a small box.
  y[1:40, ] <- cbind(runif(40, 0.6, 0.7), runif(40, 0.6, 0.7))
  fit <- quorvel(x, y, permutations = 0)
  con <- quorvel:::concentrated_difference(fit)
  expect_identical(con$denser, 2L)
  cell <- qv_cells(fit)[con$node, ]
  expect_true(cell$lower_V1 < 0.65 && 0.65 <= cell$upper_V1)
  expect_true(cell$lower_V2 < 0.65 && 0.65 <= cell$upper_V2)
  # Its counts are those of the data in the region it names.
  inside <- function(z) z[, 1] > cell$lower_V1 & z[, 1] <= cell$upper_V1 &
    z[, 2] > cell$lower_V2 & z[, 2] <= cell$upper_V2
  expect_identical(c(con$n1, con$n2), c(sum(inside(x)), sum(inside(y))))
  line <- grep("^Where they differ most: y is denser where ", printed(fit), value = TRUE)
  expect_length(line, 1L)
  expect_match(line, sprintf("%s of it against %s of x",
                             quorvel:::format_share(con$n2, n), quorvel:::format_share(con$n1, n)),
               fixed = TRUE)
  # qv_regions() can list the probable cells smallest first, as the
  # conclusion reads them.
  by_size <- qv_regions(fit, order = "size")
  expect_identical(by_size$n1 + by_size$n2, sort(by_size$n1 + by_size$n2))
})

test_that("a share is printed as none or all only when its count is", {
  cases <- data.frame(k = c(0, 1, 2, 237, 238, 239, 5, 0),
                      n = c(239, 239, 239, 239, 239, 239, 10, 0),
                      text = c("0%", "<1%", "1%", "99%", ">99%", "100%", "50%", "-"),
                      stringsAsFactors = FALSE)
  expect_identical(quorvel:::format_share(cases$k, cases$n), cases$text)
})
