# Fixtures shared by the tests of the R interface.

# A search control small enough for tests that check how results are built,
# not what they find.
quick <- qv_control(particles = 15)

# Two samples as data frames: `a` normal, shifted by `shift` in the second
# sample, `b` exponential in both.
two_frames <- function(n = 150, shift = 1, seed = 1) {
  set.seed(seed)
  x <- data.frame(a = rnorm(n), b = rexp(n))
  y <- data.frame(a = rnorm(n, shift), b = rexp(n))
  list(x = x, y = y)
}

# Three groups p, q and r of one data frame, with `a` of group r shifted by 2.
three_groups <- function(n = 30, seed = 2) {
  set.seed(seed)
  d <- data.frame(a = rnorm(3 * n), b = rnorm(3 * n), g = rep(c("p", "q", "r"), each = n))
  d$a[d$g == "r"] <- d$a[d$g == "r"] + 2
  d
}
