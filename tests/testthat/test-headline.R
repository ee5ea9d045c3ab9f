# The headline of a fit: evidence first (Bayes factor, its side and grade),
# then P(same distribution) at even prior odds and under the tree prior's,
# then the permutation p-value or how to get one. What every output reads
# of a fit is in test-reading.R.

quick <- qv_control(particles = 15)

# 40 + 40 rows in 2 variables, the first shifted by `shift` in sample 2.
shift_fit <- function(seed, shift, permutations = 0) {
  set.seed(seed)
  x <- matrix(rnorm(80), 40)
  y <- matrix(rnorm(80), 40)
  y[, 1] <- y[, 1] + shift
  # One analysis, on the variables: the case each test below is about.
  quorvel(x, y, control = quick, permutations = permutations, directions = "axes")
}

printed <- function(x) capture.output(print(x))

test_that("Bayes factors are graded on the Kass & Raftery scale of 2 log B", {
  cases <- data.frame(
    log_bf = c(0.2, -0.99, 1.01, -2.9, 3.2, 4.99, 5.01, -40),
    grade = c("not worth more than a bare mention", "not worth more than a bare mention",
              "positive", "positive", "strong", "strong", "very strong", "very strong"),
    side = c("a difference", "the same distribution", "a difference",
             "the same distribution", "a difference", "a difference", "a difference",
             "the same distribution"),
    stringsAsFactors = FALSE)
  expect_identical(quorvel:::evidence_grade(cases$log_bf), cases$grade)
  expect_identical(quorvel:::evidence_direction(cases$log_bf), cases$side)
  for (i in seq_len(nrow(cases))) {
    line <- quorvel:::evidence_line(cases$log_bf[i])
    expect_match(line, sprintf("in favour of %s (log %.3f): ", cases$side[i], cases$log_bf[i]),
                 fixed = TRUE)
    expect_match(line, sprintf("%s.* on the scale of Kass & Raftery \\(1995\\)$", cases$grade[i]))
  }
  # The factor printed is the one above 1, on the side the data favour.
  expect_match(quorvel:::evidence_line(log(3.72)), "^Bayes factor 3.72 in favour of a difference")
  expect_match(quorvel:::evidence_line(-log(4.43)), "^Bayes factor 4.43 in favour of the same")
  expect_match(quorvel:::evidence_line(0), "favour neither side")
  # Three significant digits, with no bare point after a whole number.
  factors <- c(1, 3.7, 14.6, 100, 3140, 9994, 12345)
  expect_identical(quorvel:::format_bf(factors),
                   c("1.00", "3.70", "14.6", "100", "3140", "9990", "1.23e+04"))
})

test_that("with evidence for a difference, nothing printed reads as support for sameness", {
  fit <- shift_fit(15, 0.5)
  # The case this test is about: a Bayes factor for a difference while the
  # posterior under the tree prior's own odds stays above 1/2.
  expect_gt(fit$log_bf, 0)
  expect_gt(fit$prob_null_prior_odds, 0.5)
  expect_lt(fit$prob_null, 0.5)
  for (out in list(printed(fit), printed(summary(fit)), printed(as.htest(fit)))) {
    # print.htest wraps its title: compare with the line breaks as spaces.
    text <- gsub("\\s+", " ", paste(out, collapse = " "))
    expect_match(text, "in favour of a difference", fixed = TRUE)
    expect_false(grepl("in favour of the same", text, fixed = TRUE))
    expect_false(grepl("P(same distribution | data) =", text, fixed = TRUE))
  }
  out <- printed(fit)
  # Evidence first, then P(same distribution), then the p-value.
  expect_match(out[3], "^Bayes factor [0-9.]+ in favour of a difference")
  expect_identical(out[4], "  evidence not worth more than a bare mention on the scale of Kass & Raftery (1995)")
  expect_identical(out[5], "  summed exactly over every tree: no Monte Carlo error")
  expect_identical(out[6], sprintf("P(same distribution): %s at even prior odds, 1 / (1 + Bayes factor)",
                                   quorvel:::format_prob(1 / (1 + exp(fit$log_bf)))))
  # The tree prior's own figure once, named, with the way the data moved it.
  expect_identical(out[7], sprintf("  (under the tree prior's own odds, prior %s: %s; the data lowered it)",
                                   quorvel:::format_prob(fit$prior_null),
                                   quorvel:::format_prob(fit$prob_null_prior_odds)))
  expect_true(any(grepl("^Permutation p-value: not computed; `permutations = 99` gives one", out)))
  gl <- glance(fit)
  expect_identical(names(gl)[1:4], c("bayes_factor", "log_bf", "evidence", "favours"))
  expect_identical(gl$favours, "difference")
  expect_equal(gl$bayes_factor, exp(fit$log_bf))
  expect_match(as.htest(fit)$method, "^Two-sample comparison on partition trees: Bayes factor")
})

test_that("evidence for the null is printed as such, without the prior's caveat", {
  set.seed(4)
  fit <- quorvel(matrix(rnorm(200), 100), matrix(rnorm(200), 100), control = quick,
                 permutations = 0)
  expect_lt(fit$log_bf, 0)
  out <- printed(fit)
  expect_match(out[3], "in favour of the same distribution", fixed = TRUE)
  expect_false(any(grepl("lowered", out)))
  expect_identical(glance(fit)$favours, "same distribution")
})

test_that("the permutation p-value is on by default where it is cheap, and print says how to get it", {
  small <- shift_fit(3, 1.2, permutations = NULL)
  expect_identical(small$permutations, 99L)
  expect_identical(nrow(small$permuted), 99L)
  expect_false(is.na(small$p_value))
  expect_true(any(grepl("^Permutation p-value = ", printed(small))))
  # Many variables: the predicted time of 99 searches is above the budget.
  set.seed(5)
  wide <- quorvel(matrix(rnorm(60 * 40), 60), matrix(rnorm(60 * 40), 60))
  expect_identical(wide$permutations, 0L)
  expect_true(is.na(wide$p_value))
  expect_true(any(grepl("`permutations = 99` gives one", printed(wide), fixed = TRUE)))
  # The rule itself: wherever every tree is summed exactly (the default
  # analyses up to 10 variables and 1e4 rows), the relabellings share the
  # sums' cells and are always run; where trees are searched, the predicted
  # time of the permutations against the budget.
  rule <- function(d, rows, particles, depth = 3) {
    quorvel:::default_permutations(rows, d, quorvel:::chosen_analyses("all", d), "holm",
                                   qv_prior(max_depth = depth), qv_control(particles = particles))
  }
  expect_identical(rule(3, 189, 100), 99L)    # birthwt's size
  expect_identical(rule(6, 506, 100), 99L)    # Boston's size
  expect_identical(rule(10, 1e4, 100), 99L)   # the largest the sums take
  expect_identical(rule(5, 2e4, 100), 0L)     # searched beyond 1e4 rows: about 40 s
  expect_identical(rule(20, 400, 100), 0L)    # searched: about 12 s
  expect_identical(rule(20, 400, 15), 99L)    # fewer particles, cheaper searches
  expect_identical(rule(3, 189, 100, 8), 0L)  # deeper trees are searched: about 12 s
  # Six pairs: the number Holm's adjustment needs, also where summed.
  expect_identical(quorvel:::default_permutations(rep(c(20, 30, 25), 2), 2,
                                                  quorvel:::chosen_analyses("all", 2), "holm",
                                                  qv_prior(), qv_control()), 120L)
})

test_that("with several analyses the headline says where its prior and posterior come from", {
  set.seed(4)
  x <- matrix(rnorm(80), 40)
  y <- matrix(rnorm(80), 40)
  y[, 1] <- y[, 1] + 0.5
  fit <- quorvel(x, y, control = quick, permutations = 0)
  expect_length(fit$analyses, 4L)
  # The prior null printed is the mean of the trees' priors: the shift in
  # location has none of its own.
  priors <- vapply(fit$analyses, `[[`, 0, "prior_null")
  expect_identical(is.na(priors), c(axes = FALSE, components = FALSE, each_variable = FALSE,
                                    location = TRUE))
  expect_equal(fit$prior_null, mean(priors[1:3]))
  expect_match(printed(fit)[7], sprintf("prior %s:", quorvel:::format_prob(fit$prior_null)),
               fixed = TRUE)
})

test_that("Bayes factors past the largest double print as numbers, not as missing", {
  line <- quorvel:::evidence_line
  expect_match(line(log(3.72)), "^Bayes factor 3.72 in favour of a difference")
  expect_match(line(1000), "^Bayes factor 1.97e\\+434 in favour of a difference \\(log 1000.000\\)")
  expect_match(line(-1000), "^Bayes factor 1.97e\\+434 in favour of the same distribution")
  expect_match(line(Inf), "^Bayes factor beyond 1e\\+308 in favour of a difference \\(log Inf\\)")
  expect_match(line(Inf), "very strong evidence", fixed = TRUE)
  expect_match(line(NaN), "not available", fixed = TRUE)
})
