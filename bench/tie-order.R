# Tied values placed whatever the order of the rows: what it costs and what
# it changes, one build against another.
# * The mapping of the pooled data (map_pooled(), as a fit makes it) at 1e6
#   and 1e7 rows in 8 variables, continuous (normal; runif() would repeat
#   values at this size) and tied (Poisson(2) counts): elapsed time and the child's peak resident memory (VmHWM, the
#   data included), each run a fresh Rscript child; on continuous data the
#   two builds must give identical() positions.
# * The whole call on tied data at the largest size (Poisson(2) counts, half
#   the rows per sample, directions = "axes"): elapsed time and peak memory.
# * Poisson(2) counts, 100 + 100 rows in 3 variables, set.seed(1) before
#   each call: the log Bayes factor as quorvel(x, y), quorvel(y, x), the
#   rows shuffled with `group =`, and each sample's rows shuffled.
#
#   Rscript bench/tie-order.R OLD_LIB NEW_LIB [old name] [new name] > bench/tie-order.out
#   QUORVEL_TIE_ROWS=1e5 Rscript bench/tie-order.R OLD_LIB NEW_LIB   # a quick trial

peak_rss_gb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024^2
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# One mapping in a child; prints "elapsed peak" and saves the positions of
# continuous data for the comparison.
child_map <- function(lib, rows, kind, out_file) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  set.seed(1)
  d <- 8L
  data <- matrix(if (kind == "tied") as.numeric(rpois(rows * d, 2)) else rnorm(rows * d),
                 rows, d, dimnames = list(NULL, paste0("v", seq_len(d))))
  group <- rep(0:1, c(rows %/% 2, rows - rows %/% 2))
  invisible(gc())
  t <- system.time(m <- quorvel:::map_pooled(data, group))
  if (kind == "continuous") saveRDS(m$unit, out_file, compress = FALSE)
  cat(sprintf("%.2f %.2f %d\n", t[["elapsed"]], peak_rss_gb(), sum(m$ties)))
}

child_call <- function(lib, rows) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  set.seed(2)
  d <- 8L
  x <- matrix(as.numeric(rpois(rows / 2 * d, 2)), rows / 2, d)
  y <- matrix(as.numeric(rpois(rows / 2 * d, 2)), rows / 2, d)
  invisible(gc())
  set.seed(2)
  t <- system.time(fit <- quorvel(x, y, permutations = 0, directions = "axes"))
  cat(sprintf("%.1f %.2f %.4f\n", t[["elapsed"]], peak_rss_gb(), fit$log_bf))
}

child_fits <- function(lib) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  set.seed(42)
  x <- matrix(rpois(300, 2), 100, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- matrix(rpois(300, 2), 100, 3, dimnames = list(NULL, c("a", "b", "c")))
  p <- sample(200)
  pooled <- rbind(x, y)[p, ]
  group <- rep(0:1, each = 100)[p]
  xs <- x[sample(100), ]
  ys <- y[sample(100), ]
  fit <- function(...) {
    set.seed(1)
    quorvel(..., permutations = 0)$log_bf
  }
  cat(sprintf("%.4f %.4f %.4f %.4f\n", fit(x, y), fit(y, x), fit(pooled, group = group),
              fit(xs, ys)))
}

args <- commandArgs(TRUE)
if (length(args) > 0L && args[1] == "--child-map") {
  child_map(args[2], as.numeric(args[3]), args[4], args[5])
  quit(save = "no")
}
if (length(args) > 0L && args[1] == "--child-call") {
  child_call(args[2], as.numeric(args[3]))
  quit(save = "no")
}
if (length(args) > 0L && args[1] == "--child-fits") {
  child_fits(args[2])
  quit(save = "no")
}

if (length(args) < 2L) stop("usage: Rscript bench/tie-order.R OLD_LIB NEW_LIB", call. = FALSE)
libs <- c(old = normalizePath(args[1]), new = normalizePath(args[2]))
sizes <- as.numeric(strsplit(Sys.getenv("QUORVEL_TIE_ROWS", "1e6,1e7"), ",")[[1]])
rscript <- file.path(R.home("bin"), "Rscript")
names <- if (length(args) >= 4L) args[3:4] else libs
cat(sprintf("builds: old %s (%s), new %s (%s); %s\n", names[1], libs[["old"]], names[2],
            libs[["new"]], format(Sys.time(), "%Y-%m-%d %H:%M")))
cat(sprintf("load average at start: %s\n\n", readLines("/proc/loadavg", n = 1L)))

cat("map_pooled() on 8 variables (elapsed s, peak GB of the child, columns with ties)\n")
cat(sprintf("%-11s %6s %6s %8s %8s %8s %8s %10s\n", "data", "rows", "tied", "old s", "new s",
            "old GB", "new GB", "identical"))
for (rows in sizes) {
  for (kind in c("continuous", "tied")) {
    out <- list()
    for (b in names(libs)) {
      file <- tempfile(fileext = ".rds")
      line <- system2(rscript, c(script_path(), "--child-map", libs[[b]], format(rows, scientific = FALSE),
                                 kind, file), stdout = TRUE)
      out[[b]] <- list(figures = as.numeric(strsplit(line, " ")[[1]]), file = file)
    }
    same <- if (kind == "continuous") {
      identical(readRDS(out$old$file), readRDS(out$new$file))
    } else NA
    unlink(c(out$old$file, out$new$file))
    cat(sprintf("%-11s %6.0e %6.0f %8.2f %8.2f %8.2f %8.2f %10s\n", kind, rows,
                out$new$figures[3], out$old$figures[1],
                out$new$figures[1], out$old$figures[2], out$new$figures[2],
                if (is.na(same)) "-" else same))
  }
}

rows <- max(sizes)
cat(sprintf("\nquorvel(x, y, directions = \"axes\") on Poisson(2) counts, %.0e rows, 8 variables\n", rows))
cat(sprintf("%-5s %9s %8s %10s\n", "build", "elapsed s", "peak GB", "log BF"))
for (b in names(libs)) {
  line <- system2(rscript, c(script_path(), "--child-call", libs[[b]],
                             format(rows, scientific = FALSE)), stdout = TRUE)
  v <- strsplit(line, " ")[[1]]
  cat(sprintf("%-5s %9s %8s %10s\n", b, v[1], v[2], v[3]))
}

cat("\nPoisson(2), 100 + 100 rows, 3 variables, default call (log BF)\n")
cat(sprintf("%-5s %10s %10s %12s %14s\n", "build", "(x, y)", "(y, x)", "group =", "rows shuffled"))
for (b in names(libs)) {
  line <- system2(rscript, c(script_path(), "--child-fits", libs[[b]]), stdout = TRUE)
  v <- strsplit(line, " ")[[1]]
  cat(sprintf("%-5s %10s %10s %12s %14s\n", b, v[1], v[2], v[3], v[4]))
}
