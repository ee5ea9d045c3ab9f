# What the plots draw: tied points on the side of each cut the model counted
# them on, fill only below probable cuts, labels inside the figure, the
# table's numbers, and an importance chart of what it measures.


# The observations: the one points call with a point per row.
observations <- function(rec, n) {
  hit <- Filter(function(e) identical(e$args[[2]], "p") && length(e$args[[1]]$x) == n,
                calls_named(rec, "C_plotXY"))
  expect_length(hit, 1L)
  list(x = hit[[1]]$args[[1]]$x, y = hit[[1]]$args[[1]]$y, pch = hit[[1]]$args[[3]])
}

# MASS::biopsy: integer scores from 1 to 10, so that nearly every point is tied.
biopsy_fit <- function() {
  bio <- stats::na.omit(MASS::biopsy[, -1])
  set.seed(1)
  quorvel(cbind(V2, V3) ~ class, data = bio, control = qv_control(particles = 30),
          directions = "axes")
}

test_that("tied points lie on the side of every cut that the model counted them on", {
  skip_if_not_installed("MASS")
  fit <- biopsy_fit()
  cells <- fit$cells
  split <- which(cells$left > 0L)
  # The case this is about: probable cuts the search made inside blocks of
  # tied values, moved off them.
  expect_true(any(cells$cut_moved[split]))
  expect_true(any(cells$prob_difference[split] >= 0.5))
  for (scale in c("data", "unit")) {
    rec <- graphics_calls(plot(fit, vars = c("V3", "V2"), scale = scale))
    pts <- observations(rec, nrow(fit$data))
    # The cut lines come first, one per split cell in node order.
    lines <- calls_named(rec, "C_segments")[seq_along(split)]
    at <- vapply(seq_along(split), function(s) {
      a <- lines[[s]]$args
      if (cells$variable[split[s]] == "V3") a[[1]] else a[[2]]
    }, numeric(1))
    # Each node's region from the lines above it; its points, by symbol,
    # must be the counts the model scored.
    lo <- hi <- list()
    lo[[1]] <- c(V3 = -Inf, V2 = -Inf)
    hi[[1]] <- c(V3 = Inf, V2 = Inf)
    for (s in seq_along(split)) {
      i <- split[s]
      v <- cells$variable[i]
      for (child in c(cells$left[i], cells$right[i])) {
        lo[[child]] <- lo[[i]]
        hi[[child]] <- hi[[i]]
      }
      hi[[cells$left[i]]][v] <- at[s]
      lo[[cells$right[i]]][v] <- at[s]
      coord <- if (v == "V3") pts$x else pts$y
      inside <- pts$x > lo[[i]]["V3"] & pts$x <= hi[[i]]["V3"] &
        pts$y > lo[[i]]["V2"] & pts$y <= hi[[i]]["V2"]
      expect_false(any(coord[inside] == at[s]), info = paste(scale, "node", i))
    }
    for (node in seq_len(nrow(cells))) {
      inside <- pts$x > lo[[node]]["V3"] & pts$x <= hi[[node]]["V3"] &
        pts$y > lo[[node]]["V2"] & pts$y <= hi[[node]]["V2"]
      expect_identical(c(sum(inside & pts$pch == 1), sum(inside & pts$pch == 3)),
                       c(cells$unit_n1[node], cells$unit_n2[node]),
                       info = paste(scale, "node", node))
    }
  }
})

test_that("tied points are drawn at their own values, and without diagonal lines on the rank scale", {
  skip_if_not_installed("MASS")
  fit <- biopsy_fit()
  n <- nrow(fit$data)
  v3 <- fit$data[, "V3"]
  v2 <- fit$data[, "V2"]
  pts <- observations(graphics_calls(plot(fit, vars = c("V3", "V2"))), n)
  # Drawn in the order of a fixed sequence; the same points as the data.
  expect_identical(sort(paste(pts$x, pts$y)), sort(paste(v3, v2)))
  # On the rank scale the rows of one pair of tied values do not keep one
  # order on both axes, which drew them as a line.
  block <- v3 == 1 & v2 == 1
  expect_gt(sum(block), 100L)
  unit <- observations(graphics_calls(plot(fit, vars = c("V3", "V2"), scale = "unit")), n)
  ub <- unit$x < mean(v3 == 1) & unit$y < mean(v2 == 1)
  expect_identical(sum(ub), sum(block))
  expect_lt(abs(stats::cor(unit$x[ub], unit$y[ub], method = "spearman")), 0.3)
  # The plot leaves the random number stream alone.
  set.seed(5)
  invisible(graphics_calls(plot(fit, scale = "unit")))
  after <- stats::runif(1)
  set.seed(5)
  expect_identical(after, stats::runif(1))
})

# Fills of cells: rect() calls without a border (the key's squares have one).
fills <- function(rec) {
  Filter(function(e) length(e$args) >= 6L && all(is.na(e$args[[6]])), calls_named(rec, "C_rect"))
}

test_that("cells are filled only below a probable difference, by the data's shares", {
  set.seed(2)
  x <- matrix(rnorm(120), 60)
  y <- matrix(rnorm(120), 60)
  y[, 1] <- y[, 1] * 1.3
  set.seed(2)
  fit <- quorvel(x, y, permutations = 0)
  p <- fit$cells$prob_difference[fit$cells$left > 0L]
  # A cell that is not probable, but whose shares differ enough to be filled.
  expect_true(all(p < 0.5))
  expect_gt(max(p), 0.2)
  expect_length(fills(graphics_calls(plot(fit))), 0L)
  expect_length(fills(graphics_calls(plot(fit, scale = "unit"))), 0L)
  skip_if_not_installed("MASS")
  expect_gt(length(fills(graphics_calls(plot(biopsy_fit())))), 0L)
  # Equal shares are neutral: a leaf holding the same share of each sample
  # is not filled whatever lies above it.
  cells <- data.frame(node_id = 1:3, parent_id = c(0L, 1L, 1L), left = c(2L, 0L, 0L),
                      right = c(3L, 0L, 0L), n1 = c(50L, 4L, 46L), n2 = c(50L, 4L, 46L),
                      prob_difference = c(0.99, NA, NA))
  expect_identical(quorvel:::share_log_ratio(cells, c(50L, 50L)), c(0, 0, 0))
  cells$n2 <- c(50L, 40L, 10L)
  r <- quorvel:::share_log_ratio(cells, c(50L, 50L))
  expect_true(r[2] < 0 && r[3] > 0)
})

group_fit <- function(permutations = 0) {
  aq <- airquality
  aq$Month <- factor(month.name[aq$Month], levels = month.name[5:9])
  set.seed(3)
  quorvel(Ozone ~ Month, data = aq, na_action = "drop", permutations = permutations,
          control = qv_control(particles = 10))
}

test_that("group labels of the matrix stay inside the figure at the sizes users see", {
  fits <- list(months = group_fit(),
               numbers = quorvel(Ozone ~ Month, data = airquality, na_action = "drop",
                                 control = qv_control(particles = 10)))
  # 480 pixels at 72 per inch, 1000 at 120 per inch, and R's default.
  for (fit in fits) for (size in c(480 / 72, 1000 / 120, 7)) {
    grDevices::pdf(NULL, width = size, height = size)
    grDevices::dev.control("enable")
    plot(fit, main = "Ozone")
    rec <- display_calls()
    mai <- calls_named(rec, "C_par")[[1]]$args[[1]]$mai
    window <- calls_named(rec, "C_plot_window")[[1]]$args
    texts <- Filter(function(e) identical(e$args[[2]], fit$labels), calls_named(rec, "C_text"))
    info <- sprintf("%s at %.2f in", fit$labels[1], size)
    # Every label drawn, beside the rows and above the columns.
    expect_length(texts, 2L)
    pin <- size - c(mai[2] + mai[4], mai[1] + mai[3])
    inch_x <- function(x) mai[2] + (x - window[[1]][1]) / diff(window[[1]]) * pin[1]
    inch_y <- function(y) mai[1] + (y - window[[2]][1]) / diff(window[[2]]) * pin[2]
    rows <- texts[[1]]$args
    width <- graphics::strwidth(fit$labels, "inches", cex = rows[[7]])
    # Right-aligned at x: the left ends lie inside the figure.
    expect_true(all(inch_x(rows[[1]]$x) - width >= 0), info = info)
    cols <- texts[[2]]$args
    width <- graphics::strwidth(fit$labels, "inches", cex = cols[[7]])
    if (cols$srt == 90) {
      expect_true(all(inch_y(cols[[1]]$y) + width <= size), info = info)
    } else {
      column <- pin[1] / length(fit$labels)
      expect_true(all(width <= column), info = info)
      expect_true(all(inch_y(cols[[1]]$y) + graphics::strheight("M", "inches", cex = cols[[7]]) <= size),
                  info = info)
    }
    grDevices::dev.off()
  }
})

test_that("the matrix writes the numbers as the table prints them", {
  # 4 permutations cannot clear Holm's floor for 10 pairs: warned about.
  fit <- suppressWarnings(group_fit(permutations = 4))
  rec <- graphics_calls(plot(fit))
  cell_text <- Filter(function(e) length(e$args[[2]]) == 2L * nrow(fit$table),
                      calls_named(rec, "C_text"))
  expect_length(cell_text, 1L)
  got <- unique(sub("\n.*", "", cell_text[[1]]$args[[2]]))
  printed <- utils::capture.output(print(fit))
  for (value in got) {
    expect_true(any(grepl(value, printed, fixed = TRUE)), info = value)
  }
  expect_setequal(got, vapply(fit$table$prob_null, quorvel:::format_prob, ""))
})

test_that("the importance chart says what it measures and draws the variables with a difference", {
  skip_if_not_installed("MASS")
  bio <- stats::na.omit(MASS::biopsy[, -1])
  set.seed(1)
  fit <- quorvel(cbind(V1, V2, V3, V4, V5, V6, V7, V8, V9) ~ class, data = bio,
                 control = qv_control(particles = 30), directions = "axes")
  imp <- qv_importance(fit)
  rec <- graphics_calls(plot(fit, type = "importance"))
  main <- calls_named(rec, "C_title")[[1]]$args[[1]]
  expect_identical(main, "Where the analysis puts the difference")
  bars <- Filter(function(e) all(is.na(e$args[[6]])), calls_named(rec, "C_rect"))
  expect_length(bars, 1L)
  shown <- imp$prob_difference >= 0.0005
  expect_identical(length(bars[[1]]$args[[1]]), sum(shown))
  expect_lt(sum(shown), nrow(imp))
  note <- calls_named(rec, "C_mtext")[[1]]$args[[1]]
  expect_identical(note, sprintf("not shown: %d variables with P below 0.0005", sum(!shown)))
  # Each bar carries its value, so a small probability is not an empty row.
  values <- Filter(function(e) identical(e$args[[2]], sprintf("%.2f", rev(imp$prob_difference[shown]))),
                   calls_named(rec, "C_text"))
  expect_length(values, 1L)
})
