# Where the print's conclusion ("Where they differ most: ...") puts a local
# difference, beside the measures a user might take instead: the first row
# of qv_regions() and the smallest probable row, each on its denser side.
#
#   Rscript bench/conclusion.R > bench/conclusion.out
#
# Data: two samples of n = 500 in d = 2 or 5 variables, 20 data sets per
# design and d, each with its own seed; in sample 2, 50 rows (10%) are moved
# in variables 1 and 2:
#   uniform box - both samples uniform on the unit cube, the rows moved into
#                 the box (0.6, 0.7] x (0.6, 0.7], centre (0.65, 0.65);
#   normal box  - both samples standard normal, the rows moved into
#                 [0.8, 1.2] x [0.8, 1.2], centre (1, 1) (bench/localise.R);
#   null        - uniform, nothing moved.
# Each data set is fitted by quorvel() at its defaults with permutations = 0.
# A region "holds" the centre when lower < centre <= upper on both
# variables; it is "tight" when it also has an area of at most 0.1 in the
# two variables' unit square on the rank scale (each side's share of the
# pooled ranks, multiplied), the measure of bench/localise.R.

library(quorvel)
designs <- c("uniform box", "normal box", "null")
dims <- c(2L, 5L)
sets <- 20L
n <- 500L
moved <- 50L

generate <- function(design, d) {
  if (design == "normal box") {
    x <- matrix(stats::rnorm(n * d), n)
    y <- matrix(stats::rnorm(n * d), n)
    y[seq_len(moved), 1:2] <- stats::runif(2 * moved, 0.8, 1.2)
    return(list(x = x, y = y, centre = c(1, 1), middle = 0))
  }
  x <- matrix(stats::runif(n * d), n)
  y <- matrix(stats::runif(n * d), n)
  if (design == "uniform box") y[seq_len(moved), 1:2] <- stats::runif(2 * moved, 0.6, 0.7)
  list(x = x, y = y, centre = c(0.65, 0.65), middle = 0.5)
}

# The denser side of a split cell: the child where sample 2's share of the
# cell is the larger.
denser_side <- function(cells, i) {
  l <- cells$left[i]
  r <- cells$right[i]
  if (cells$n2[l] / max(cells$n2[i], 1) >= cells$n1[l] / max(cells$n1[i], 1)) l else r
}

# Whether node k holds the centre, and its area on the rank scale, in the
# space the reported tree cut: on the data's variables, V1 and V2 (the
# cell's extent on the others is left aside, as in bench/localise.R); on
# the principal components, the centre's scores against the cell's bounds
# and the product of the cell's extents on every component.
measure <- function(fit, k, centre, middle) {
  if (is.na(k)) return(c(hold = NA, area = NA))
  cells <- fit$cells
  vars <- fit$mapping$variables
  b <- quorvel:::unit_bounds(cells, length(vars))
  if ("lower_V1" %in% names(cells)) {
    on <- c("V1", "V2")
    at <- centre
    extent <- 1:2
  } else {
    point <- matrix(0, 1, length(fit$variables), dimnames = list(NULL, fit$variables))
    # The box's centre, at the middle of the variables not moved.
    point[1, ] <- c(centre, rep(middle, length(fit$variables) - 2L))
    at <- quorvel:::component_scores(fit$components, point)[1, ]
    on <- vars
    extent <- seq_along(vars)
  }
  lower <- unlist(cells[k, paste0("lower_", on)])
  upper <- unlist(cells[k, paste0("upper_", on)])
  c(hold = all(lower < at & at <= upper), area = prod(b$hi[k, extent] - b$lo[k, extent]))
}

one <- function(design, d, rep) {
  set.seed(match(design, designs) * 1e5 + d * 1e3 + rep)
  s <- generate(design, d)
  set.seed(1)
  time <- system.time(fit <- quorvel(s$x, s$y, permutations = 0))[["elapsed"]]
  cells <- fit$cells
  first <- qv_regions(fit, min_prob = 0, n = 1)
  smallest <- qv_regions(fit, order = "size", n = 1)
  node <- function(r) if (nrow(r) == 0L) NA_integer_ else match(r$node_id, cells$node_id)
  con <- quorvel:::concentrated_difference(fit)
  c(log_bf = fit$log_bf, time = time,
    conclusion = measure(fit, if (is.null(con)) NA else con$node, s$centre, s$middle),
    first = measure(fit, if (is.na(node(first))) NA else denser_side(cells, node(first)), s$centre, s$middle),
    smallest = measure(fit, if (is.na(node(smallest))) NA else denser_side(cells, node(smallest)),
                       s$centre, s$middle),
    first_prob = if (nrow(first)) first$prob_difference else NA,
    refined = if (is.null(con)) NA else cells$refined[con$node] > 0L)
}

cat("Where the conclusion puts a local difference; see the head of bench/conclusion.R\n")
cat(sprintf("quorvel %s, %s; %d data sets per design and d, n = %d per sample\n\n",
            utils::packageVersion("quorvel"), format(Sys.time(), "%Y-%m-%d"), sets, n))
cat("hold: the region holds the centre; tight: holds it with area <= 0.1 (rank scale);\n")
cat("named: data sets where the region exists (a probable cell for the conclusion and the\n")
cat("smallest probable row; any split cell for the first row); from refinement: conclusions\n")
cat("on a cell the refinement made; BF > 1: data sets whose factor favours a difference.\n\n")
cat("design       d | conclusion: named hold tight refined | first row: hold tight | smallest probable: named hold tight | BF > 1 | median s\n")
for (design in designs) for (d in dims) {
  m <- do.call(rbind, lapply(seq_len(sets), function(r) one(design, d, r)))
  count <- function(x) sum(x, na.rm = TRUE)
  tight <- function(p) count(m[, paste0(p, ".hold")] & m[, paste0(p, ".area")] <= 0.1)
  cat(sprintf("%-12s %d | %16d %4d %5d %7d | %14d %5d | %23d %4d %5d | %6d | %8.2f\n",
              design, d, sum(!is.na(m[, "conclusion.hold"])), count(m[, "conclusion.hold"]),
              tight("conclusion"), count(m[, "refined"]), count(m[, "first.hold"]), tight("first"),
              sum(!is.na(m[, "smallest.hold"])), count(m[, "smallest.hold"]), tight("smallest"),
              sum(m[, "log_bf"] > 0), stats::median(m[, "time"])))
}
