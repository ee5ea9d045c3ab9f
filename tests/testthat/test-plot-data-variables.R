# Fits whose cells lie on principal components, drawn in the data's own
# variables: the points where the data are, each marked as its cell is
# shaded over the components, and the cuts as lines where two variables
# make the components.

# Crabs by sex are reported on the components of five measurements; cats by
# sex on the components of two, so every cut is a line in (Bwt, Hwt).
components_fits <- function() {
  set.seed(1)
  crabs <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = MASS::crabs, permutations = 0)
  set.seed(1)
  cats <- quorvel(cbind(Bwt, Hwt) ~ Sex, data = MASS::cats, directions = "components",
                  permutations = 0)
  list(crabs = crabs, cats = cats)
}

# The scores of the rows of `data` on the fit's components, from the
# directions in data units that qv_directions() reports.
scores_of <- function(fit, data) {
  d <- qv_directions(fit)
  sapply(unique(d$direction), function(k) {
    t <- d[d$direction == k, ]
    drop(as.matrix(data[, t$variable]) %*% t$coefficient) + t$intercept[1]
  })
}

# The leaf of qv_cells() each row of `scores` lies in: lower < score <= upper
# on every component.
leaf_of <- function(fit, scores) {
  leaves <- qv_cells(fit, "leaf")
  apply(scores, 1L, function(s) {
    inside <- vapply(seq_len(nrow(leaves)), function(i) {
      all(s > unlist(leaves[i, paste0("lower_", colnames(scores))]) &
            s <= unlist(leaves[i, paste0("upper_", colnames(scores))]))
    }, logical(1))
    leaves$node_id[which(inside)]
  })
}

# The points drawn: the observations (a symbol per row, pch 1 and 3) and the
# marks beneath them (pch 16), each with its colours.
drawn_points <- function(rec, n) {
  xy <- Filter(function(e) identical(e$args[[2]], "p"), calls_named(rec, "C_plotXY"))
  obs <- Filter(function(e) length(e$args[[1]]$x) == n && !identical(e$args[[3]], 16), xy)
  marks <- Filter(function(e) identical(e$args[[3]], 16) && length(e$args[[1]]$x) > 1L, xy)
  expect_length(obs, 1L)
  expect_length(marks, 1L)
  list(x = obs[[1]]$args[[1]]$x, y = obs[[1]]$args[[1]]$y, pch = obs[[1]]$args[[3]],
       mark = stats::setNames(marks[[1]]$args[[5]],
                              point_key(marks[[1]]$args[[1]]$x, marks[[1]]$args[[1]]$y)))
}

# The axis labels of the first title() call.
axis_labels <- function(rec) {
  args <- calls_named(rec, "C_title")[[1]]$args
  c(args[[3]], args[[4]])
}

point_key <- function(x, y) paste(signif(x, 9), signif(y, 9))

# Sorted "x y" keys of each sample's points, for comparing drawn with data.
sample_keys <- function(x, y, first) {
  list(sort(point_key(x[first], y[first])), sort(point_key(x[!first], y[!first])))
}

# The cut lines: segments inside the plotting window (the key's lines lie
# above it).
cut_segments_drawn <- function(rec) {
  ylim <- calls_named(rec, "C_plot_window")[[1]]$args[[2]]
  Filter(function(e) e$args[[2]] <= ylim[2] + 0.05 * diff(ylim), calls_named(rec, "C_segments"))
}

test_that("data variables of a fit on components draw the data, each point marked as its leaf", {
  skip_if_not_installed("MASS")
  fit <- components_fits()$crabs
  expect_identical(fit$reported, "components")
  crabs <- MASS::crabs
  blue_red <- c("#0000FF", "#FF0000")
  rec <- graphics_calls(plot(fit, vars = c("RW", "CL"), fill = blue_red))
  pts <- drawn_points(rec, nrow(crabs))
  female <- crabs$sex == "F"
  expect_identical(sample_keys(pts$x, pts$y, pts$pch == 1),
                   sample_keys(crabs$RW, crabs$CL, female))
  expect_identical(axis_labels(rec), c("RW", "CL"))
  # Each crab's leaf, from its measurements and the directions as reported.
  leaf <- leaf_of(fit, scores_of(fit, crabs))
  mark <- unname(pts$mark[point_key(crabs$RW, crabs$CL)])
  cells <- qv_cells(fit, "leaf")
  for (node in unique(leaf)) {
    here <- leaf == node
    # One mark, or none, for all the points of a leaf.
    expect_length(unique(mark[here]), 1L)
    counts <- c(sum(here & female), sum(here & !female))
    expect_identical(counts, c(cells$n1[cells$node_id == node], cells$n2[cells$node_id == node]))
    # A leaf of at least ten crabs of one sex carries that sex's fill.
    if (max(counts) >= 10 && min(counts) == 0) {
      rgb <- grDevices::col2rgb(mark[here][1])
      expect_identical(unname(rgb[if (counts[1] > 0) "blue" else "red", 1]), 255L, info = node)
      expect_lt(rgb[if (counts[1] > 0) "red" else "blue", 1], 255L)
    }
  }
  # The components mix all five measurements: no cut is a line here.
  expect_length(cut_segments_drawn(rec), 0L)
})

test_that("with two variables the marks are the components' shading and the cuts their lines", {
  skip_if_not_installed("MASS")
  fit <- components_fits()$cats
  cats <- MASS::cats
  scores <- scores_of(fit, cats)
  rec <- graphics_calls(plot(fit, vars = c("Bwt", "Hwt")))
  pts <- drawn_points(rec, nrow(cats))
  expect_identical(sample_keys(pts$x, pts$y, pts$pch == 1),
                   sample_keys(cats$Bwt, cats$Hwt, cats$Sex == "F"))
  # The fill of the partition over the components under each cat's scores,
  # as it looks over white.
  over <- graphics_calls(plot(fit, vars = c("PC1", "PC2")))
  fill <- Filter(function(e) all(is.na(e$args[[6]])), calls_named(over, "C_rect"))[[1]]$args
  expected <- vapply(seq_len(nrow(cats)), function(r) {
    at <- which(fill[[1]] < scores[r, "PC1"] & scores[r, "PC1"] <= fill[[3]] &
                  fill[[2]] < scores[r, "PC2"] & scores[r, "PC2"] <= fill[[4]])
    if (length(at) == 0L) return(c(NA, NA, NA))
    rgba <- grDevices::col2rgb(fill[[5]][at], alpha = TRUE)
    255 - rgba[4] / 255 * (255 - rgba[1:3])
  }, numeric(3))
  mark <- unname(pts$mark[point_key(cats$Bwt, cats$Hwt)])
  expect_identical(is.na(mark), is.na(expected[1, ]))
  expect_lte(max(abs(grDevices::col2rgb(mark[!is.na(mark)]) - expected[, !is.na(mark)])), 1.5)
  expect_true(any(!is.na(mark)))

  # Each cut a segment of its line a Bwt + b Hwt + c = cut, inside its cell:
  # the ends' scores, from the directions as reported, are the cut on its
  # component and within the cell's bounds on both.
  split <- qv_cells(fit, "split")
  segs <- cut_segments_drawn(rec)
  expect_length(segs, nrow(split))
  for (s in seq_along(segs)) {
    a <- segs[[s]]$args
    e <- scores_of(fit, data.frame(Bwt = c(a[[1]], a[[3]]), Hwt = c(a[[2]], a[[4]])))
    within <- function(i, k) {
      all(e[, k] > split[[paste0("lower_", k)]][i] - 1e-9 &
            e[, k] <= split[[paste0("upper_", k)]][i] + 1e-9)
    }
    on_line <- vapply(seq_len(nrow(split)), function(i) {
      all(abs(e[, split$variable[i]] - split$cut[i]) < 1e-9) && within(i, "PC1") && within(i, "PC2")
    }, logical(1))
    expect_identical(sum(on_line), 1L, info = s)
    # Dark where the difference is probable.
    i <- which(on_line)
    expect_identical(a[[5]] == "grey20", split$prob_difference[i] >= 0.5, info = s)
  }
  expect_true(any(split$prob_difference >= 0.5))
})

test_that("one data variable, a collinear variable and the default components draw", {
  skip_if_not_installed("MASS")
  fits <- components_fits()
  crabs <- MASS::crabs
  rec <- graphics_calls(plot(fits$crabs, vars = "RW"))
  pts <- drawn_points(rec, nrow(crabs))
  female <- pts$pch == 1
  expect_equal(sort(pts$x[female]), sort(crabs$RW[crabs$sex == "F"]), tolerance = 1e-12)
  expect_true(all(abs(pts$y[female]) < 0.5) && all(abs(pts$y[!female] - 1) < 0.5))
  # By default the two most important components, as before.
  got <- axis_labels(graphics_calls(plot(fits$crabs)))
  expect_setequal(sub(" .*", "", got), qv_importance(fits$crabs)$variable[1:2])

  # A variable that is the sum of two others leaves a component out: the
  # data rebuilt from the rest are still where they were.
  set.seed(4)
  d <- data.frame(a = rnorm(200), b = rnorm(200))
  g <- rep(0:1, each = 100)
  d$a[g == 1] <- d$a[g == 1] + 1.5
  d$s <- d$a + d$b
  fit <- quorvel(as.matrix(d), group = g, directions = "components", permutations = 0)
  expect_identical(fit$reported, "components")
  expect_identical(ncol(fit$data), 2L)
  rec <- graphics_calls(plot(fit, vars = c("s", "a")))
  pts <- drawn_points(rec, 200L)
  first <- pts$pch == 1
  expect_equal(sort(pts$x[first]), sort(d$s[g == 0]), tolerance = 1e-8)
  expect_equal(sort(pts$y[!first]), sort(d$a[g == 1]), tolerance = 1e-8)
})

test_that("a tree never cut marks no point", {
  set.seed(3)
  fit <- suppressWarnings(quorvel(matrix(rnorm(20), ncol = 2), matrix(rnorm(20), ncol = 2),
                                  prior = qv_prior(min_node = 50), directions = "components",
                                  permutations = 0))
  expect_identical(fit$reported, "components")
  rec <- graphics_calls(plot(fit, vars = c("V2", "V1")))
  xy <- Filter(function(e) identical(e$args[[2]], "p"), calls_named(rec, "C_plotXY"))
  drawn <- vapply(xy, function(e) length(e$args[[1]]$x), 0L)
  marks <- vapply(xy, function(e) identical(e$args[[3]], 16), NA)
  expect_identical(sum(drawn[!marks] == 20L), 1L)
  # The key's discs alone.
  expect_true(all(drawn[marks] <= 1L))
})

test_that("vars on a fit on components names variables or components, and errors say which", {
  skip_if_not_installed("MASS")
  fit <- components_fits()$crabs
  cases <- list(
    list(c("RW", "Q"), paste("`vars` must name variables of the data (FL, RW, CL, CW, BD) or",
                             "components of the fit (PC1, PC2, PC3, PC4, PC5); unknown: Q")),
    list(c("RW", "PC2"),
         "`vars` must name two variables of the data or two components, not one of each"),
    list(c("RW", "RW"), "`vars` must be two different variables"),
    list(6, "`vars` must be names of variables or components, or component numbers from 1 to 5")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    expect_error(plot(fit, vars = case[[1]]), case[[2]], fixed = TRUE,
                 info = paste(case[[1]], collapse = " "))
  }
  expect_error(plot(fit, vars = c("RW", "CL"), scale = "unit"),
               "`scale` must be \"data\" for variables of the data: the search ranked the components",
               fixed = TRUE)
  expect_invisible(plot(fit, vars = c("PC2", "PC3"), scale = "unit"))
  expect_invisible(plot(fit, vars = c("CW", "BD"), main = "two measurements", cex = 0.5))
  # A fit on the variables has no components to draw.
  two <- two_frames(n = 60)
  on_variables <- quorvel(two$x, two$y, directions = "axes", permutations = 0)
  expect_error(plot(on_variables, vars = c("a", "PC1")),
               "`vars` must name variables of the fit (a, b); unknown: PC1", fixed = TRUE)
})
