# The location analysis: whether one sample lies higher than the other, read
# on the van der Waerden scores of the pooled ranks (the normal quantile of
# each rank). Its Bayes factor is the JZS factor of a two-sample t-test
# (Rouder et al. 2009, Psychonomic Bulletin & Review 16, 225-237): a Cauchy
# prior, scale sqrt(2) / 2, on the standardised shift, a one-dimensional
# integral. Across the variables the same prior is put on the Mahalanobis
# distance between the two means, with Hotelling's statistic in place of t.
# The scores depend on the pooled values alone, never on the labels, so a
# relabelling changes only the two samples' sums of them.

# Normal scores of the pooled ranks of each column of `data`: rank r of n
# scores qnorm(r / (n + 1)); tied values share the mean of the scores of
# their block of ranks, whatever the order within it. The rows are put in
# one order that depends on their values alone (by the columns in turn),
# attribute `"rows"` holding the row of `data` of each, so that every sum
# over them is the same whatever the order of the data's rows and
# whichever sample is named first. With the label-free totals the factor
# reads as attributes: each column's sum of squares about its mean
# (`"squares"`) and, where the joint shift is defined (see joint_chol()),
# the Cholesky factor of the total cross-products about the means
# (`"chol"`, NULL otherwise).
normal_scores <- function(data) {
  n <- nrow(data)
  grid <- stats::qnorm(seq_len(n) / (n + 1))
  rows <- do.call(order, c(lapply(seq_len(ncol(data)), function(j) data[, j]),
                           method = "radix"))
  scores <- matrix(0, n, ncol(data), dimnames = list(NULL, colnames(data)))
  for (j in seq_len(ncol(data))) {
    v <- data[rows, j]
    o <- order(v, method = "radix")
    s <- v[o]
    block <- cumsum(c(TRUE, s[-1L] != s[-n]))
    if (block[n] == n) {
      scores[o, j] <- grid
    } else {
      scores[o, j] <- (rowsum(grid, block, reorder = FALSE) / tabulate(block))[block]
    }
  }
  centred <- sweep(scores, 2L, colMeans(scores))
  attr(scores, "rows") <- rows
  attr(scores, "squares") <- colSums(centred^2)
  attr(scores, "chol") <- joint_chol(centred)
  scores
}

# The Cholesky factor of the total cross-products of the centred scores
# where a shift of all the variables together can be weighed: more than one variable, fewer
# than n - 2 (the within-sample covariance must be estimable), and total
# cross-products far from singular (a variable that is a function of
# another has the same scores). NULL elsewhere.
joint_chol <- function(centred) {
  d <- ncol(centred)
  if (d < 2L || d >= nrow(centred) - 2L) return(NULL)
  total <- crossprod(centred)
  root <- tryCatch(chol(total), error = function(e) NULL)
  if (is.null(root)) return(NULL)
  # The reciprocal condition number from the factor's diagonal bounds it.
  if (min(diag(root)) / max(diag(root)) < sqrt(joint_min_rcond)) return(NULL)
  root
}

joint_min_rcond <- 1e-10

# The location factors of normal scores (see normal_scores()) under the
# labels `group` (0/1, by row of the data): each variable's own log Bayes
# factor (`each`), the joint one (`joint`, NA where it is not defined),
# and the two combined as one mixture (`log_bf`): half a shift of one
# variable (each variable 1/d of it), half a shift of them all together;
# each variable's alone where there is no joint factor. Also sample 2's
# mean score minus sample 1's (`difference`). Each sample's sums are taken
# in the scores' own order, and their difference of means changes only
# its sign when the samples are swapped, so the factors are the same to
# the last digit both ways.
location_factors <- function(scores, group) {
  second <- group[attr(scores, "rows")] == 1L
  # As doubles: n1 * n2 overflows integers from 46341 rows per sample.
  n <- as.numeric(nrow(scores))
  n2 <- as.numeric(sum(second))
  n1 <- n - n2
  m <- n1 * n2 / n
  # A sign flip of a design's pairs can leave one sample empty: no shift
  # is defined, and the factor is 1.
  if (m == 0) {
    none <- rep(0, ncol(scores))
    return(list(log_bf = 0, each = none, joint = NA_real_, difference = none))
  }
  difference <- colSums(scores[second, , drop = FALSE]) / n2 -
    colSums(scores[!second, , drop = FALSE]) / n1
  squares <- attr(scores, "squares")
  each <- shift_log_bf(ifelse(squares > 0, m * difference^2 / squares, 0), 1L, n, m)
  # A variable without two distinct values (in a sample of the rows) says
  # nothing of a shift.
  each[squares <= 0] <- 0
  root <- attr(scores, "chol")
  joint <- NA_real_
  if (!is.null(root)) {
    w <- backsolve(root, difference, transpose = TRUE)
    joint <- shift_log_bf(m * sum(w^2), ncol(scores), n, m)
  }
  alone <- mean_log(each)
  list(log_bf = if (is.na(joint)) alone else mean_log(c(alone, joint)), each = each,
       joint = joint, difference = difference)
}

# log(mean(exp(x))), without overflow.
mean_log <- function(x) {
  top <- max(x)
  if (!is.finite(top)) return(top)
  top + log(mean(exp(x - top)))
}

# The JZS log Bayes factor of a shift against none, for `s`, the share of
# the scores' total sum of squares (in d variables, of their Mahalanobis
# form) that lies between the two samples: t^2 / (t^2 + n - 2) for one
# variable. `m` = n1 n2 / n. Given g, the shift's prior is normal with
# covariance g / d times the variables' (so that the squared Mahalanobis
# distance has prior mean g whatever d), and, with Jeffreys' prior on the
# covariance and the mean, BF(g) = (1 + a)^(-d/2) (1 - s a / (1 + a))^(-(n-1)/2)
# with a = m g / d; g has an inverse gamma prior of shape 1/2 and scale
# `scale`^2 / 2, which makes the shift Cauchy with that scale. The integral
# over log(a) is a sum on a grid: the integrand is smooth and falls off
# doubly exponentially below the prior's scale and exponentially above the
# likelihood's peak, where the trapezoid rule is accurate to rounding
# (checked against stats::integrate in the tests).
shift_log_bf <- function(s, d, n, m, scale = location_scale) {
  # A share of 1 is a perfect separation; the data allow no share above it.
  s <- pmin(s, 1 - .Machine$double.eps)
  b <- m * scale^2 / (2 * d)
  # The likelihood peaks near a = n s / (d (1 - s)).
  top <- max(log(b), log1p(n * max(s / (1 - s)) / d))
  v <- seq(log(b) - 8, top + 40, by = shift_grid_step)
  a <- exp(v)
  share <- a / (1 + a)
  base <- 0.5 * (log(b) - log(pi)) - v / 2 - b / a - d / 2 * log1p(a) + log(shift_grid_step)
  vapply(s, function(si) {
    h <- base - (n - 1) / 2 * log1p(-si * share)
    high <- max(h)
    high + log(sum(exp(h - high)))
  }, numeric(1))
}

location_scale <- sqrt(2) / 2
shift_grid_step <- 0.1

# What a shift says in data units, per variable of `data` (the pooled
# values) with the labels `group`: each sample's median, the difference
# sample 2 minus sample 1 (`shift`), where sample 2's median falls in
# sample 1's distribution (`percentile`: the share of sample 1 below it,
# ties counted half, in percent), and the label of the sample that lies
# higher on the scores (`higher`, from `labels`; NA when neither does).
# `difference`: sample 2's mean score minus sample 1's, per variable.
shift_table <- function(data, group, difference, labels) {
  first <- group == 0L
  median1 <- apply(data[first, , drop = FALSE], 2L, stats::median)
  median2 <- apply(data[!first, , drop = FALSE], 2L, stats::median)
  below <- vapply(seq_len(ncol(data)), function(j) {
    x <- data[first, j]
    mean(x < median2[j]) + 0.5 * mean(x == median2[j])
  }, numeric(1))
  data.frame(variable = colnames(data), median1 = unname(median1), median2 = unname(median2),
             shift = unname(median2 - median1), percentile = 100 * below,
             higher = ifelse(difference > 0, labels[2L],
                             ifelse(difference < 0, labels[1L], NA_character_)),
             stringsAsFactors = FALSE)
}
