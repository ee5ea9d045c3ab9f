# Fits of small samples: a strong shift in `a` (a probable root cut), one
# variable, six variables of which only V4 differs, and samples too small to
# be cut at all.
plot_fits <- function() {
  set.seed(11)
  n <- 120
  two <- quorvel(data.frame(a = rnorm(n), b = rexp(n)),
                 data.frame(a = rnorm(n, 2), b = rexp(n)), control = quick)
  one <- quorvel(rnorm(n), rnorm(n, 1.5), control = quick)
  x <- matrix(rnorm(6 * n), ncol = 6)
  y <- matrix(rnorm(6 * n), ncol = 6)
  y[, 4] <- y[, 4] + 2
  many <- quorvel(x, y, control = quick)
  uncut <- suppressWarnings(quorvel(matrix(rnorm(10), ncol = 2), matrix(rnorm(10), ncol = 2),
                                    prior = qv_prior(min_node = 50), control = quick))
  searched <- quorvel(data.frame(a = rnorm(n), b = rexp(n)), data.frame(a = rnorm(n, 2), b = rexp(n)),
                      control = qv_control(particles = 20, method = "search"), permutations = 0)
  list(two = two, one = one, many = many, uncut = uncut, searched = searched)
}
fits <- plot_fits()

# title(main, sub, xlab, ylab, ...)
titles <- function(rec) {
  lapply(calls_named(rec, "C_title"), function(e) {
    Filter(Negate(is.null), list(main = e$args[[1]], xlab = e$args[[3]], ylab = e$args[[4]]))
  })
}

test_that("the fits cover the cases the plots must handle", {
  expect_gt(fits$two$cells$prob_difference[1], 0.9)
  expect_equal(nrow(fits$uncut$cells), 1L)
  expect_equal(length(fits$one$mapping$variables), 1L)
})

test_that("every type draws for every fit", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (name in names(fits)) {
    for (type in c("partition", "importance", "diagnostics")) {
      expect_invisible(plot(fits[[name]], type = type), label = paste(name, type))
    }
    expect_invisible(plot(fits[[name]], scale = "unit"), label = name)
  }
  # Plots leave the random number stream alone.
  set.seed(5)
  plot(fits$one)
  after <- stats::runif(1)
  set.seed(5)
  expect_equal(after, stats::runif(1))
  expect_invisible(plot(fits$two, vars = c("b", "a")))
  expect_invisible(plot(fits$many, vars = "V4"))
  expect_invisible(plot(fits$many, vars = 2:1, scale = "unit", col = c("black", "red"),
                        pch = c(19, 2), fill = c("green", "purple")))
})

test_that("labels and graphical parameters pass through", {
  rec <- graphics_calls(plot(fits$two, xlab = "first", ylab = "second", main = "top", cex = 0.3,
                     xlim = c(-10, 10)))
  expect_equal(titles(rec)[[1]], list(main = "top", xlab = "first", ylab = "second"))
  # The observations, not the symbols of the key.
  pts <- Filter(function(e) identical(e$args[[2]], "p") && length(e$args[[1]]$x) == sum(fits$two$n),
                calls_named(rec, "C_plotXY"))
  expect_equal(length(pts), 1L)
  expect_equal(pts[[1]]$args[[7]], 0.3)
  window <- calls_named(rec, "C_plot_window")[[1]]$args
  expect_equal(window[[1]], c(-10, 10))

  rec <- graphics_calls(plot(fits$one, main = "one variable", ylab = "group"))
  expect_equal(titles(rec)[[1]][c("main", "ylab")], list(main = "one variable", ylab = "group"))

  rec <- graphics_calls(plot(fits$many, type = "importance", main = "bars", xlab = "count"))
  expect_equal(titles(rec)[[1]][c("main", "xlab")], list(main = "bars", xlab = "count"))

  rec <- graphics_calls(plot(fits$searched, type = "diagnostics", main = c("left", "right"),
                             xlab = "t"))
  got <- titles(rec)
  expect_equal(vapply(got, `[[`, "", "main"), c("left", "right"))
  expect_equal(vapply(got, `[[`, "", "xlab"), c("t", "t"))
  # An exact sum has no search steps: one panel says so.
  rec <- graphics_calls(plot(fits$two, type = "diagnostics", main = "exact"))
  expect_equal(vapply(titles(rec), `[[`, "", "main"), "exact")
})

test_that("importance gives the probability of a difference per variable, most important first", {
  imp <- qv_importance(fits$many)
  expect_equal(imp$variable[1], "V4")
  expect_setequal(imp$variable, paste0("V", 1:6))
  expect_false(is.unsorted(rev(imp$prob_difference)))
  split <- qv_cells(fits$many, "split")
  for (v in imp$variable) {
    on_v <- split[split$variable == v, ]
    row <- imp[imp$variable == v, ]
    expect_equal(row$cuts, nrow(on_v), info = v)
    expect_equal(row$max_prob, if (nrow(on_v)) max(on_v$prob_difference) else NA_real_, info = v)
  }
  # A clear shift puts a probable difference on V4 and little elsewhere.
  expect_gt(imp$prob_difference[1], 0.9)
  expect_lt(max(imp$prob_difference[-1]), 0.5)

  none <- qv_importance(fits$uncut)
  expect_setequal(none$variable, c("V1", "V2"))
  expect_equal(none$prob_difference, c(0, 0))
  expect_equal(none$cuts, c(0L, 0L))
  expect_true(all(is.na(none$max_prob)))
  expect_error(qv_importance(list()), "`fit` must be a list made by `quorvel()`", fixed = TRUE)
})

test_that("the partition shows the most important variables by default", {
  imp <- qv_importance(fits$many)
  got <- titles(graphics_calls(plot(fits$many)))[[1]]
  expect_equal(c(got$xlab, got$ylab), imp$variable[1:2])
  got <- titles(graphics_calls(plot(fits$many, vars = c(6, 1))))[[1]]
  expect_equal(c(got$xlab, got$ylab), c("V6", "V1"))
  got <- titles(graphics_calls(plot(fits$uncut)))[[1]]
  expect_equal(c(got$xlab, got$ylab), c("V1", "V2"))
})

test_that("each side of a probable cut takes the colour of the sample denser there", {
  # Sample 2 is shifted to the right in `a`: sample 1 is denser on the left.
  for (scale in c("data", "unit")) {
    rec <- graphics_calls(plot(fits$two, vars = c("a", "b"), scale = scale,
                       fill = c("#0000FF", "#FF0000")))
    shading <- calls_named(rec, "C_rect")[[1]]$args
    left <- shading[[1]] == min(shading[[1]])
    right <- shading[[3]] == max(shading[[3]])
    rgb <- grDevices::col2rgb(shading[[5]])
    expect_true(all(rgb["blue", left] == 255 & rgb["red", left] == 0), info = scale)
    expect_true(all(rgb["red", right] == 255 & rgb["blue", right] == 0), info = scale)
  }
  rec <- graphics_calls(plot(fits$one, fill = c("#0000FF", "#FF0000")))
  shading <- calls_named(rec, "C_rect")[[1]]$args
  rgb <- grDevices::col2rgb(shading[[5]], alpha = TRUE)
  expect_equal(unname(rgb[1:3, which.min(shading[[1]])]), c(0, 0, 255))
  expect_equal(unname(rgb[1:3, which.max(shading[[3]])]), c(255, 0, 0))
})

test_that("plot arguments are checked with messages naming them", {
  cases <- list(
    list(quote(plot(fits$two, vars = c(1, 1))), "`vars` must be two different variables"),
    list(quote(plot(fits$two, vars = c("a", "q"))),
         "`vars` must name variables of the fit (a, b); unknown: q"),
    list(quote(plot(fits$two, vars = 3)), "`vars` must be variable names or column numbers from 1 to 2"),
    list(quote(plot(fits$two, vars = 1:3)), "`vars` must be one or two variable names or column numbers"),
    list(quote(plot(fits$two, vars = list(1))), "`vars` must be one or two variable names or column numbers"),
    list(quote(plot(fits$many, vars = "W")),
         "`vars` must name variables of the fit (V1, V2, V3, V4, V5, V6); unknown: W"),
    list(quote(plot(fits$two, type = "tree")),
         "`type` must be one of \"partition\", \"importance\", \"diagnostics\""),
    list(quote(plot(fits$two, scale = "log")), "`scale` must be one of \"data\", \"unit\""),
    list(quote(plot(fits$two, col = "red")), "`col` must be two colours"),
    list(quote(plot(fits$two, pch = 1:3)), "`pch` must be two plotting symbols"),
    list(quote(plot(fits$two, fill = NA)), "`fill` must be two colours")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
