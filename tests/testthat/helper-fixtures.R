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

# The graphics calls a plot makes on a device of `size` inches, from its
# display list: the name of each C routine and its arguments.
graphics_calls <- function(expr, size = 7) {
  grDevices::pdf(NULL, width = size, height = size)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  display_calls()
}

# The calls on the display list of the current device.
display_calls <- function() {
  lapply(grDevices::recordPlot()[[1]], function(e) {
    list(name = e[[2]][[1]]$name, args = as.list(e[[2]])[-1])
  })
}
calls_named <- function(rec, name) Filter(function(e) identical(e$name, name), rec)
